// The figures every Prometheus exporter gives of its own process (process_*), read from /proc,
// and the exporter's build (qv_exporter_build_info).
#pragma once

#include <string>

namespace qvctl {

// process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds, process_start_time_seconds and process_threads.
std::string processExposition();

// qv_exporter_build_info{version, http, tls} 1.
std::string buildInfoExposition();

}  // namespace qvctl
