#include "exposition.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "value_text.h"

namespace qvctl {
namespace {

std::string number(double value) {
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

std::string labels(const Labels& pairs) {
    std::string text = "{";
    for (const auto& [name, value] : pairs) {
        if (text.size() > 1) text += ',';
        text += std::string(name) + "=\"" + escapeLabelValue(value) + '"';
    }
    return text + "}";
}

void family(std::string& out, const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

std::string fieldText(const ProbeResult& result, Field field) {
    const auto value = fieldValue(result, field);
    if (!value) return "";
    return formatField(FieldValue{field, value, std::nullopt});
}

}  // namespace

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

std::string probeExposition(const ProbeResult& result) {
    std::string out;
    family(out, "qv_up", "gauge",
           "Whether the instrument was opened and every value read (1) or not (0).");
    out += "qv_up " + std::string(result.up ? "1" : "0") + "\n";
    family(out, "qv_probe_duration_seconds", "gauge", "How long the probe took.");
    out += "qv_probe_duration_seconds " + number(result.seconds) + "\n";
    if (result.failure) {
        family(out, "qv_probe_failure_info", "gauge",
               "Why the probe failed: the kind and reason of its first failure.");
        out += "qv_probe_failure_info" +
               labels({{"kind", result.failure->kind}, {"reason", result.failure->text}}) + " 1\n";
    }
    if (!result.protocol.empty()) {
        const auto firmware = fieldValue(result, Field::Firmware);
        family(out, "qv_instrument_info", "gauge", "The instrument's identity, as labels.");
        out += "qv_instrument_info" +
               labels({{"board_id", fieldText(result, Field::BoardId)},
                       {"firmware", firmware ? std::to_string(*firmware) : ""},
                       {"mac", fieldText(result, Field::Mac)},
                       {"address", result.address},
                       {"protocol", result.protocol}}) +
               " 1\n";
        family(out, "qv_network_info", "gauge", "The instrument's network settings, as labels.");
        out += "qv_network_info" +
               labels({{"ip", fieldText(result, Field::Address)},
                       {"netmask", fieldText(result, Field::Netmask)},
                       {"gateway", fieldText(result, Field::Gateway)},
                       {"compatible_ip", fieldText(result, Field::CompatibleAddress)}}) +
               " 1\n";
    }
    bool headed = false;
    for (const RegisterReading& reading : result.registers) {
        if (!reading.value) continue;
        if (!headed) {
            family(out, "qv_register", "gauge",
                   "A register the module names, times the module's scale.");
            headed = true;
        }
        out += "qv_register" +
               labels({{"register", std::to_string(reading.moduleRegister.reg)},
                       {"page", std::to_string(reading.moduleRegister.page)},
                       {"name", reading.moduleRegister.name}}) +
               " " + number(*reading.value * reading.moduleRegister.scale) + "\n";
    }
    return out;
}

constexpr double ExporterMetrics::kBuckets[];

void ExporterMetrics::recordProbe(const std::string& source, const ProbeResult& result) {
    if (observer_) observer_(source, result);
    const std::lock_guard<std::mutex> lock(mutex_);
    ++probes_[{source, result.up ? "up" : "down"}];
    Histogram& histogram = durations_[source];
    for (std::size_t i = 0; i < histogram.counts.size(); ++i) {
        if (result.seconds <= kBuckets[i]) ++histogram.counts[i];
    }
    ++histogram.count;
    histogram.sum += result.seconds;
}

void ExporterMetrics::recordRefusal() {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++refused_;
}

std::string ExporterMetrics::exposition(std::size_t inFlight) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    family(
        out, "qv_exporter_probes_total", "counter",
        "Probes by who asked (probe: a scrape of /probe, fleet: the page's polling) and result.");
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
        const Histogram histogram = durations_.count(source) ? durations_[source] : Histogram{};
        for (std::size_t i = 0; i < histogram.counts.size(); ++i) {
            out += "qv_exporter_probe_duration_seconds_bucket" +
                   labels({{"source", source}, {"le", number(kBuckets[i])}}) + " " +
                   std::to_string(histogram.counts[i]) + "\n";
        }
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
