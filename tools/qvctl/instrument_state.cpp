/*
 * Reads an instrument's settings and identity one field at a time and renders the results as text
 * or JSON. Tables pair each field with its wording and a reader function; readFields() picks the
 * entries wanted and runs them in order over one open session. A field that fails does not lose
 * the others, but a failure that would repeat turns the rest into skipped entries. The formatting
 * functions work from those results alone and do not touch the instrument.
 */
#include "instrument_state.h"

#include <iterator>

#include "value_text.h"

namespace qvctl {
namespace {

// Lets a library export be a template argument, so that readers of 16, 32 and 64-bit words share
// one plain function pointer type in the tables.
template <typename Word>
using Reader = QvBool (*)(ConnectorInstance*, Word*);

// One field read through its export; the failure, if any, says why from the trace.
template <typename Word, Reader<Word> Read>
FieldValue readWith(InstrumentSession& session, Field field, const char* what) {
    FieldValue result{field, std::nullopt, std::nullopt};
    // read() stores its failure directly in the result, so exactly one of value and failure is
    // set. The word is widened to 64 bits whatever its size.
    if (const auto word = session.read(std::string("reading the ") + what, Read, &result.failure))
        result.value = *word;
    return result;
}

// One field to read: what the messages call it, and how.
struct FieldRead {
    Field field;
    const char* what;
    FieldValue (*read)(InstrumentSession&, Field, const char*);
};

// Table order is both the order of reading and the order of the returned values.
const FieldRead kSettings[] = {
    {Field::Address, "address", readWith<std::uint32_t, qvconnector_ipReader>},
    {Field::Netmask, "netmask", readWith<std::uint32_t, qvconnector_maskReader>},
    {Field::Gateway, "gateway", readWith<std::uint32_t, qvconnector_gatewayReader>},
};
const FieldRead kIdentity[] = {
    {Field::Mac, "MAC address", readWith<std::uint64_t, qvconnector_MACAddrReader>},
    {Field::BoardId, "board id", readWith<std::uint16_t, qvconnector_boardIdReader>},
    {Field::Firmware, "firmware revision", readWith<std::uint16_t, qvconnector_boardFwRev>},
};
// Kept out of kSettings because it has its own conditions: an Ethernet session and the caller's
// consent, as reading it writes a register.
const FieldRead kCompatible = {Field::CompatibleAddress, "compatible-mode address",
                               readWith<std::uint32_t, qvconnector_compatibleModeIpReader>};

}  // namespace

// Other kinds are taken to concern the one read that failed, so the next field is still tried.
bool stopsFurtherReads(const Reason& reason) {
    return reason.kind == "timeout" || reason.kind == "unreachable";
}

// Returns one entry per wanted field, read or not. If the netmask times out in a full Ethernet
// read, the address keeps its value, the netmask holds the failure and the five fields after it
// are marked skipped, without waiting out the limit five more times.
std::vector<FieldValue> readFields(InstrumentSession& session, bool identityOnly,
                                   bool withCompatible) {
    std::vector<FieldRead> wanted;
    if (!identityOnly) wanted.assign(std::begin(kSettings), std::end(kSettings));
    wanted.insert(wanted.end(), std::begin(kIdentity), std::end(kIdentity));
    if (!identityOnly && withCompatible && session.isEthernet()) wanted.push_back(kCompatible);

    std::vector<FieldValue> values;
    std::optional<Failure> stopped;
    for (const FieldRead& entry : wanted) {
        if (stopped) {
            FieldValue skipped{entry.field, std::nullopt, std::nullopt, true};
            // The message names the skipped field and quotes the failure that stopped the reading;
            // the reason is copied unchanged, so its kind stays that of the original failure.
            skipped.failure = Failure{
                std::string("the ") + entry.what + " was not read after " + stopped->message,
                stopped->reason};
            values.push_back(std::move(skipped));
            continue;
        }
        values.push_back(entry.read(session, entry.field, entry.what));
        const std::optional<Failure>& failure = values.back().failure;
        if (failure && stopsFurtherReads(failure->reason)) stopped = failure;
    }
    return values;
}

std::string skippedSummary(const std::vector<FieldValue>& values) {
    std::string names;
    for (const FieldValue& value : values) {
        if (value.skipped)
            names += (names.empty() ? "" : ", ") + std::string(fieldLabel(value.field));
    }
    return names.empty() ? "" : "not read after that failure: " + names;
}

namespace {

// Each field's names, in the order of Field: as show prints it, and as JSON names it.
struct FieldNames {
    const char* label;
    const char* json;
};
// Indexed by the numeric value of Field, so a new enumerator needs its row at the same place.
constexpr FieldNames kFieldNames[] = {
    {"address", "address"},
    {"netmask", "netmask"},
    {"gateway", "gateway"},
    {"mac", "mac"},
    {"board id", "boardId"},
    {"firmware revision", "firmwareRevision"},
    {"compatible-mode", "compatibleModeAddress"},
};
// Compares the count alone, here 7 rows against 6 + 1; rows in the wrong order would still
// compile. CompatibleAddress has to stay the last enumerator for this to hold.
static_assert(sizeof kFieldNames / sizeof kFieldNames[0] ==
              static_cast<std::size_t>(Field::CompatibleAddress) + 1);

}  // namespace

const char* fieldLabel(Field field) { return kFieldNames[static_cast<int>(field)].label; }

const char* fieldJsonName(Field field) { return kFieldNames[static_cast<int>(field)].json; }

// The casts narrow the stored 64 bits back to the width the field was read with, so no digits are
// lost.
std::string formatField(const FieldValue& value) {
    if (!value.value) return value.skipped ? "(not read)" : "(could not be read)";
    const std::uint64_t v = *value.value;
    switch (value.field) {
        case Field::Address:
        case Field::Netmask:
        case Field::Gateway:
            return formatDotted(static_cast<std::uint32_t>(v));
        case Field::CompatibleAddress:
            // This address comes from the library with its bytes in the reverse order of the other
            // three, hence a formatter of its own.
            return formatCompatibleDotted(static_cast<std::uint32_t>(v));
        case Field::Mac:
            return formatMac(v);
        case Field::BoardId:
            return std::to_string(v);
        case Field::Firmware:
            return std::to_string(v) + " (" + formatHex16(static_cast<std::uint16_t>(v)) + ")";
    }
    return "";
}

// Call it just for a value whose failure is set, as the optional is dereferenced unchecked.
Json fieldFailureJson(const FieldValue& value) {
    return qvctl::fieldFailureJson(fieldJsonName(value.field), *value.failure);
}

// Board id and firmware stay JSON numbers; the addresses and the MAC become the same strings that
// show prints. An unread field is null, with its reason left to fieldFailureJson().
Json fieldJson(const FieldValue& value) {
    if (!value.value) return nullptr;
    if (value.field == Field::BoardId || value.field == Field::Firmware) return *value.value;
    return formatField(value);
}

}  // namespace qvctl
