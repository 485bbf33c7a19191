#include "instrument_state.h"

#include "value_text.h"

namespace qvctl {
namespace {

template <typename Word, typename Reader>
FieldValue readOne(const InstrumentSession& session, Field field, const char* what, Reader reader) {
    Word word = 0;
    FieldValue result{field, std::nullopt, ""};
    const auto failure =
        session.attempt(std::string("reading the ") + what,
                        [&](ConnectorInstance* instance) { return reader(instance, &word); });
    if (failure) {
        result.error = *failure;
    } else {
        result.value = word;
    }
    return result;
}

}  // namespace

std::vector<FieldValue> readFields(const InstrumentSession& session, bool identityOnly) {
    std::vector<FieldValue> values;
    if (!identityOnly) {
        values.push_back(
            readOne<std::uint32_t>(session, Field::Address, "address", qvconnector_ipReader));
        values.push_back(
            readOne<std::uint32_t>(session, Field::Netmask, "netmask", qvconnector_maskReader));
        values.push_back(
            readOne<std::uint32_t>(session, Field::Gateway, "gateway", qvconnector_gatewayReader));
    }
    values.push_back(
        readOne<std::uint64_t>(session, Field::Mac, "MAC address", qvconnector_MACAddrReader));
    values.push_back(
        readOne<std::uint16_t>(session, Field::BoardId, "board id", qvconnector_boardIdReader));
    values.push_back(readOne<std::uint16_t>(session, Field::Firmware, "firmware revision",
                                            qvconnector_boardFwRev));
    if (!identityOnly && session.isEthernet()) {
        values.push_back(readOne<std::uint32_t>(session, Field::CompatibleAddress,
                                                "compatible-mode address",
                                                qvconnector_compatibleModeIpReader));
    }
    return values;
}

namespace {

// Each field's names, in the order of Field: as show prints it, and as JSON names it.
struct FieldNames {
    const char* label;
    const char* json;
};
constexpr FieldNames kFieldNames[] = {
    {"address", "address"},
    {"netmask", "netmask"},
    {"gateway", "gateway"},
    {"mac", "mac"},
    {"board id", "boardId"},
    {"firmware revision", "firmwareRevision"},
    {"compatible-mode", "compatibleModeAddress"},
};
static_assert(sizeof kFieldNames / sizeof kFieldNames[0] ==
              static_cast<std::size_t>(Field::CompatibleAddress) + 1);

}  // namespace

const char* fieldLabel(Field field) { return kFieldNames[static_cast<int>(field)].label; }

const char* fieldJsonName(Field field) { return kFieldNames[static_cast<int>(field)].json; }

std::string formatField(const FieldValue& value) {
    if (!value.value) return "(could not be read)";
    const std::uint64_t v = *value.value;
    switch (value.field) {
        case Field::Address:
        case Field::Netmask:
        case Field::Gateway:
            return formatDotted(static_cast<std::uint32_t>(v));
        case Field::CompatibleAddress:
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

Json fieldJson(const FieldValue& value) {
    if (!value.value) return nullptr;
    if (value.field == Field::BoardId || value.field == Field::Firmware) return *value.value;
    return formatField(value);
}

}  // namespace qvctl
