// Reading an instrument's settings and identity value by value, keeping every value that could be
// read and the reason for each one that could not (show, doctor and scan all print them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "instrument_session.h"
#include "json_output.h"

namespace qvctl {

enum class Field { Address, Netmask, Gateway, Mac, BoardId, Firmware, CompatibleAddress };

struct FieldValue {
    Field field;
    std::optional<std::uint64_t> value;  // nullopt: not read
    std::optional<Failure> failure;      // why not
    bool skipped = false;                // not tried, after an earlier value's failure
};

// The fields to read: the identity ones only (MAC, board id, firmware), or all of them; the
// compatible-mode address only over Ethernet and with withCompatible (its reader writes the
// instrument's index register to select each octet). After a failure that would only repeat (a
// time-out, an instrument that cannot be reached again), the remaining fields are not tried:
// they are marked skipped, with the failure's reason.
std::vector<FieldValue> readFields(InstrumentSession& session, bool identityOnly,
                                   bool withCompatible = true);

// Whether a failure of this kind makes further requests to the instrument pointless.
bool stopsFurtherReads(const Reason& reason);

// "not read after that failure: netmask, gateway" for the skipped fields; "" when none is.
std::string skippedSummary(const std::vector<FieldValue>& values);

const char* fieldLabel(Field field);               // "board id", as show prints it
const char* fieldJsonName(Field field);            // "boardId"
std::string formatField(const FieldValue& value);  // "3917", "192.168.1.2", ...
Json fieldJson(const FieldValue& value);           // string, number or null
Json fieldFailureJson(const FieldValue& value);    // the failure with "field", for "errors"

}  // namespace qvctl
