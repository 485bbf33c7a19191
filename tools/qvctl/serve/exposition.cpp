/*
 * Renders Prometheus text from two sources: the result of one probe, and the figures the exporter
 * gathers about its own work. For a probe, probeExposition turns a finished ProbeResult into text
 * and keeps nothing between calls; register readings pass through scaledValue and are printed by
 * number. For the exporter, recordProbe and recordRefusal add to totals under one mutex, and
 * exposition later prints those totals under the same mutex. Both outputs share the helpers that
 * write a family's header and its label sets, so label values are escaped in one place.
 */
#include "exposition.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "value_text.h"

namespace qvctl {
namespace {

// Tries 6 to 17 significant digits and stops at the first text that strtod turns back into the
// same double. Seventeen digits are enough for any finite double, so the last try cannot fail for
// one. 0.1 is done at six digits as "0.1", because %g drops trailing zeros.
std::string number(double value) {
    // NaN compares unequal even to itself, so the read-back test in the loop could never succeed
    // for it.
    if (std::isnan(value)) return "NaN";
    // The shortest text that reads back as the same double.
    char text[40];
    for (int digits = 6; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    return text;
}

using Labels = std::vector<std::pair<const char*, std::string>>;

// Gives the whole set with its braces, such as {source="probe",result="up"}, in the order of the
// pairs. Values are escaped here, so callers pass them raw; names are written as they are and must
// already be valid label names.
std::string labels(const Labels& pairs) {
    std::string text = "{";
    for (const auto& [name, value] : pairs) {
        // A size of 1 means that just the opening brace is there, so no comma goes before the
        // first pair.
        if (text.size() > 1) text += ',';
        text += std::string(name) + "=\"" + escapeLabelValue(value) + '"';
    }
    return text + "}";
}

// Writes the two header lines of a metric family. They belong ahead of its samples and once per
// output, so callers with optional samples first make sure there is one to write. The help text is
// not escaped and must hold no backslash or line end.
void family(std::string& out, const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// The empty text stands for a field that was not read. infoLabels tests the value before it calls
// this, so the empty text does not reach a label from there.
std::string fieldText(const ProbeResult& result, Field field) {
    const auto value = fieldValue(result, field);
    if (!value) return "";
    return formatField(FieldValue{field, value, std::nullopt});
}

// One fixed phrase per kind: a label's values stay few, whatever the instruments do; the
// detailed reason (byte counts, timings) goes to the log and the page.
const char* failurePhrase(const std::string& kind) {
    static const std::pair<const char*, const char*> kPhrases[] = {
        {"unreachable", "the instrument refused the connection or could not be reached"},
        {"timeout", "the instrument did not answer in time"},
        {"closed", "the instrument closed the connection"},
        {"garbled", "the instrument's reply was not understood"},
        {"address", "the target's address could not be used"},
        {"not-open", "the connection was not open"},
        {"busy", "the instrument was being read by another probe"},
        {"unsupported", "the instrument does not support a read"},
        {"argument", "the library refused an argument"},
        {"usb", "the USB instrument could not be used"},
        {"denied", "this user may not open the USB instrument"},
        {"in-use", "another program holds the USB instrument"},
    };
    for (const auto& [name, phrase] : kPhrases) {
        if (kind == name) return phrase;
    }
    // A kind missing from the table still gets a reason, so a new kind does not break the output;
    // its own name remains visible in the kind label beside it.
    return "the probe failed";
}

// The labels of an _info series, or nullopt when any of them was not read: a series with an
// empty label would be another series, and a false one.
std::optional<std::string> infoLabels(const ProbeResult& result,
                                      const std::vector<std::pair<const char*, Field>>& fields,
                                      Labels extra) {
    Labels pairs;
    for (const auto& [name, field] : fields) {
        const auto value = fieldValue(result, field);
        if (!value) return std::nullopt;
        // Firmware becomes the plain decimal number, while the other fields take the form that
        // formatField gives them.
        pairs.emplace_back(
            name, field == Field::Firmware ? std::to_string(*value) : fieldText(result, field));
    }
    // The extra labels are appended unchecked: the caller has to make sure that none of them is
    // empty.
    pairs.insert(pairs.end(), extra.begin(), extra.end());
    return labels(pairs);
}

// Looks at which fields are listed, not at whether they hold a value. A field that was asked for
// but could not be read therefore counts as asked.
bool wasAsked(const ProbeResult& result, Field field) {
    for (const FieldValue& value : result.fields) {
        if (value.field == field) return true;
    }
    return false;
}

}  // namespace

// Works on decimal digits and an exponent instead of multiplying doubles. For 217 with 0.1, the
// scale's text "0.1" gives digits 1 and exponent -1, the product is 217, and strtod reads "217e-1"
// as 21.7.
double scaledValue(std::uint16_t value, double scale) {
    // The scale as the shortest decimal that reads back as it, digits and exponent; the product
    // of those digits and the value is exact, and read back it is the double nearest the
    // decimal result: 217 with 0.1 gives 21.7, not the binary product 21.700000000000003.
    const std::string text = number(scale);
    // number gives at most 17 significant digits and the value adds up to five more, so the
    // product can reach 22 digits. A 64-bit integer holds about 19.
    unsigned __int128 digits = 0;
    int exponent = 0;
    bool negative = false;
    bool fraction = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '-') {
            negative = true;
        } else if (c == '.') {
            fraction = true;
        } else if (c == 'e' || c == 'E') {
            // Adds to the exponent that the fraction digits have already lowered: "2.5e-05" has
            // digits 25 and exponent -1 at this point, then -1 - 5 = -6. atoi takes the sign and
            // the leading zero as they come.
            exponent += std::atoi(text.c_str() + i + 1);
            break;
        } else if (c >= '0' && c <= '9') {
            digits = digits * 10 + static_cast<unsigned>(c - '0');
            // Moving the decimal point past a digit multiplies by ten, which the exponent takes
            // back.
            if (fraction) --exponent;
        } else {
            return value * scale;  // inf or nan
        }
    }
    unsigned __int128 product = digits * value;
    std::string decimal;
    // Takes the digits from the last to the first, since std::to_string has no overload for 128
    // bits. The test comes after the body so that a product of zero gives "0" and not an empty
    // text.
    do {
        decimal.insert(decimal.begin(), static_cast<char>('0' + static_cast<int>(product % 10)));
        product /= 10;
    } while (product != 0);
    decimal = (negative ? "-" : "") + decimal + "e" + std::to_string(exponent);
    return std::strtod(decimal.c_str(), nullptr);
}

// One pass over the original bytes, so a backslash added for one character is never escaped again.
// Multibyte UTF-8 characters pass unchanged, because none of their bytes equals one of the three
// ASCII characters looked for.
std::string escapeLabelValue(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '"') {
            escaped += "\\\"";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// qv_up and the duration are written for any result, so a failed probe still gives an answer. The
// other families depend on what was read and are left out, header included, when there is nothing
// to put in them.
std::string probeExposition(const ProbeResult& result) {
    std::string out;
    family(out, "qv_up", "gauge",
           "Whether the instrument was opened and every value read (1) or not (0).");
    out += "qv_up " + std::string(result.up ? "1" : "0") + "\n";
    family(out, "qv_probe_duration_seconds", "gauge", "How long the probe took.");
    out += "qv_probe_duration_seconds " + number(result.seconds) + "\n";
    if (result.failure) {
        family(out, "qv_probe_failure_info", "gauge",
               "Why the probe failed: the kind of its first failure, and a phrase for the kind.");
        out += "qv_probe_failure_info" +
               labels({{"kind", result.failure->kind},
                       {"reason", failurePhrase(result.failure->kind)}}) +
               " 1\n";
    }
    // Without a protocol both info series are skipped. infoLabels does not check its extra labels,
    // so this test is what keeps an empty protocol label out of qv_instrument_info.
    if (!result.protocol.empty()) {
        const auto identity = infoLabels(
            result,
            {{"board_id", Field::BoardId}, {"firmware", Field::Firmware}, {"mac", Field::Mac}},
            {{"address", result.address}, {"protocol", result.protocol}});
        if (identity) {
            family(out, "qv_instrument_info", "gauge", "The instrument's identity, as labels.");
            out += "qv_instrument_info" + *identity + " 1\n";
        }
        std::vector<std::pair<const char*, Field>> network = {
            {"ip", Field::Address}, {"netmask", Field::Netmask}, {"gateway", Field::Gateway}};
        // Only in a module that asks for it: its reader writes the index register.
        if (wasAsked(result, Field::CompatibleAddress)) {
            // Once the field is in the list it has to be read like the others: if it was asked for
            // and failed, infoLabels returns nullopt and the whole qv_network_info series is left
            // out.
            network.emplace_back("compatible_ip", Field::CompatibleAddress);
        }
        if (const auto settings = infoLabels(result, network, {})) {
            family(out, "qv_network_info", "gauge",
                   "The instrument's network settings, as labels.");
            out += "qv_network_info" + *settings + " 1\n";
        }
    }
    // The header waits for the first register that has a value. It is then written once, however
    // many registers follow, and not at all when none was read.
    bool headed = false;
    for (const RegisterReading& reading : result.registers) {
        if (!reading.value) continue;
        if (!headed) {
            family(out, "qv_register", "gauge",
                   "A register the module names, times the module's scale.");
            headed = true;
        }
        // The page is a label as well, so the same register number on two pages gives two series.
        out += "qv_register" +
               labels({{"register", std::to_string(reading.moduleRegister.reg)},
                       {"page", std::to_string(reading.moduleRegister.page)},
                       {"name", reading.moduleRegister.name}}) +
               " " + number(scaledValue(*reading.value, reading.moduleRegister.scale)) + "\n";
    }
    return out;
}

constexpr double ExporterMetrics::kBuckets[];

// The observer runs before the lock is taken, so a slow one does not hold up other callers, and
// one that calls back into this object does not deadlock. It may run in several threads at once if
// probes are recorded from several. setProbeObserver takes no lock, so the observer has to be set
// before the first probe is recorded.
void ExporterMetrics::recordProbe(const std::string& source, const ProbeResult& result) {
    if (observer_) observer_(source, result);
    const std::lock_guard<std::mutex> lock(mutex_);
    ++probes_[{source, result.up ? "up" : "down"}];
    Histogram& histogram = durations_[source];
    for (std::size_t i = 0; i < histogram.counts.size(); ++i) {
        // Buckets are cumulative, as Prometheus expects: a probe raises each bucket whose bound it
        // does not exceed. At 0.03 s the first three stay as they are and the eight from 0.05 up
        // to 10 rise by one. A probe of 12 s raises none of them and shows up in count alone.
        if (result.seconds <= kBuckets[i]) ++histogram.counts[i];
    }
    ++histogram.count;
    histogram.sum += result.seconds;
}

void ExporterMetrics::recordRefusal() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++refused_;
}

// Holds the lock for the whole text, so the totals, buckets and sums printed together belong to
// the same moment. The number in flight is not kept here; the caller supplies it.
std::string ExporterMetrics::exposition(std::size_t inFlight) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    family(
        out, "qv_exporter_probes_total", "counter",
        "Probes by who asked (probe: a scrape of /probe, fleet: the page's polling) and result.");
    // All four combinations are printed, with 0 for one not seen yet, so the series exist from the
    // first scrape. find is used because the map's [] would insert an entry. A source other than
    // these two would be counted by recordProbe but not printed.
    for (const char* source : {"probe", "fleet"}) {
        for (const char* outcome : {"up", "down"}) {
            const auto found = probes_.find({source, outcome});
            out += "qv_exporter_probes_total" + labels({{"source", source}, {"result", outcome}}) +
                   " " + std::to_string(found == probes_.end() ? 0 : found->second) + "\n";
        }
    }
    family(
        out, "qv_exporter_requests_refused_total", "counter",
        "/probe requests refused with 400 (no target, a target not allowed, an unknown module).");
    out += "qv_exporter_requests_refused_total " + std::to_string(refused_) + "\n";
    family(out, "qv_exporter_probe_duration_seconds", "histogram",
           "How long probes took, by who asked.");
    for (const char* source : {"probe", "fleet"}) {
        // The count test keeps [] from adding a source that has no probes yet; such a source is
        // printed from an empty histogram, with all its buckets at zero.
        const Histogram histogram = durations_.count(source) ? durations_[source] : Histogram{};
        for (std::size_t i = 0; i < histogram.counts.size(); ++i) {
            out += "qv_exporter_probe_duration_seconds_bucket" +
                   labels({{"source", source}, {"le", number(kBuckets[i])}}) + " " +
                   std::to_string(histogram.counts[i]) + "\n";
        }
        // The +Inf bucket takes in all probes, also those beyond the last bound, so it comes from
        // count and equals the _count sample below.
        out += "qv_exporter_probe_duration_seconds_bucket" +
               labels({{"source", source}, {"le", "+Inf"}}) + " " +
               std::to_string(histogram.count) + "\n";
        out += "qv_exporter_probe_duration_seconds_sum" + labels({{"source", source}}) + " " +
               number(histogram.sum) + "\n";
        out += "qv_exporter_probe_duration_seconds_count" + labels({{"source", source}}) + " " +
               std::to_string(histogram.count) + "\n";
    }
    family(out, "qv_exporter_instruments_in_flight", "gauge",
           "Instruments being read now, probes left running past their deadline included.");
    out += "qv_exporter_instruments_in_flight " + std::to_string(inFlight) + "\n";
    return out;
}

}  // namespace qvctl
