/*
 * Builds metrics in the Prometheus text format as strings: the process's CPU time, memory,
 * descriptors, threads and start time, and one line naming the build. processExposition reads
 * /proc afresh at each call and converts ticks and pages to seconds and bytes, with the small
 * helpers above it doing the reading and formatting. Nothing is kept between calls.
 */
#include "process_metrics.h"

#include <dirent.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "qvconnector_version.h"

namespace qvctl {
namespace {

void family(std::string& out, const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Fifteen digits keep byte counts and Unix times exact enough: with the stream's usual six,
// 1700000123.45 would come out as 1.7e+09.
std::string number(double value) {
    std::ostringstream text;
    text.precision(15);
    text << value;
    return text.str();
}

// The fields of /proc/self/stat after the command's name, which may hold spaces.
std::vector<std::string> statFields() {
    std::ifstream file("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The last parenthesis is the one sought, since the name may hold one too: in "12 (a) b) S 1"
    // the fields start at S, two characters after it.
    const std::size_t close = text.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos) return fields;
    std::istringstream rest(text.substr(close + 2));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

double bootTime() {
    std::ifstream file("/proc/stat");
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
    }
    return 0;
}

// Counts the entries of the descriptor folder, leaving out "." and "..". With 0, 1 and 2 open, the
// listing also shows the one opendir holds, so 4 becomes 3. A folder that cannot be opened gives
// 0.
unsigned long long openFiles() {
    unsigned long long count = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(folder)) {
            if (entry->d_name[0] != '.') ++count;
        }
        closedir(folder);
        if (count > 0) --count;  // the folder's own descriptor
    }
    return count;
}

}  // namespace

std::string processExposition() {
    // Fields after the name, counted from 0: state is 0, utime 11, stime 12, num_threads 17,
    // starttime 19, vsize 20, rss 21 (proc(5) numbers them from 3).
    const std::vector<std::string> fields = statFields();
    // Index 21 is the highest one used below. An unreadable or short stat file gives no process
    // metrics at all rather than some of them.
    if (fields.size() < 22) return "";
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double pageBytes = static_cast<double>(sysconf(_SC_PAGESIZE));
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    std::string out;
    family(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent.");
    // Both times are in clock ticks: 1250 user and 250 system ticks at 100 a second give 15.
    out += "process_cpu_seconds_total " +
           number((std::stod(fields[11]) + std::stod(fields[12])) / ticks) + "\n";
    family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    // rss is counted in pages, so 2560 pages of 4096 bytes give 10485760; vsize below is in bytes
    // already and is copied as text.
    out += "process_resident_memory_bytes " + number(std::stod(fields[21]) * pageBytes) + "\n";
    family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    out += "process_virtual_memory_bytes " + fields[20] + "\n";
    family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    out += "process_open_fds " + std::to_string(openFiles()) + "\n";
    family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
    out += "process_max_fds " + number(static_cast<double>(files.rlim_cur)) + "\n";
    family(out, "process_threads", "gauge", "Number of OS threads in the process.");
    out += "process_threads " + fields[17] + "\n";
    family(out, "process_start_time_seconds", "gauge",
           "Start time of the process since the Unix epoch in seconds.");
    // starttime is in ticks since boot: a boot at 1700000000 and 12345 ticks at 100 a second give
    // 1700000123.45.
    out +=
        "process_start_time_seconds " + number(bootTime() + std::stod(fields[19]) / ticks) + "\n";
    return out;
}

std::string buildInfoExposition() {
    std::string out;
    family(out, "qv_exporter_build_info", "gauge",
           "The exporter's version and the HTTP and TLS libraries it runs on, as labels.");
    // The value is a constant 1, as the labels carry the information. Both library versions are
    // asked of the libraries at run time; gnutls_check_version with null only returns the version.
    out += std::string("qv_exporter_build_info{version=\"") + QVCONNECTOR_VERSION_STRING +
           "\",http=\"libmicrohttpd " + MHD_get_version() + "\",tls=\"gnutls " +
           gnutls_check_version(nullptr) + "\"} 1\n";
    return out;
}

}  // namespace qvctl
