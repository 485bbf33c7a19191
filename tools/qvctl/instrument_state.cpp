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

const char* fieldLabel(Field field) {
    switch (field) {
        case Field::Address:
            return "address";
        case Field::Netmask:
            return "netmask";
        case Field::Gateway:
            return "gateway";
        case Field::Mac:
            return "mac";
        case Field::BoardId:
            return "board id";
        case Field::Firmware:
            return "firmware revision";
        case Field::CompatibleAddress:
            return "compatible-mode";
    }
    return "?";
}

const char* fieldJsonName(Field field) {
    switch (field) {
        case Field::Address:
            return "address";
        case Field::Netmask:
            return "netmask";
        case Field::Gateway:
            return "gateway";
        case Field::Mac:
            return "mac";
        case Field::BoardId:
            return "boardId";
        case Field::Firmware:
            return "firmwareRevision";
        case Field::CompatibleAddress:
            return "compatibleModeAddress";
    }
    return "?";
}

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
