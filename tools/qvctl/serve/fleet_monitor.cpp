/*
 * Polls the fleet from one background thread and keeps each member's latest result and recent
 * history for the page. start launches run, which calls pollOnce round after round; pollOnce
 * gathers results and passes them to record, and state turns what is stored into JSON. mutex_
 * guards members_ and stopping_, but is not held during lookups and probes, so state and
 * reconfigure can run while a round waits on instruments. A round therefore works on a copy of the
 * member list and matches its results to the current list at the end. The scheduler and the
 * metrics are held by reference and must outlive the thread.
 */
#include "fleet_monitor.h"

#include <algorithm>
#include <chrono>

#include "probe_target.h"
#include "value_text.h"

namespace qvctl {
namespace {

// Points are dropped by age, not by number. The page's script has its own limit of 3600 s for the
// plots, so a longer history here would not be drawn unless that changes too.
constexpr double kHistorySeconds = 3600;

// Wall-clock time, for stamps that are shown on the page or compared with a scrape's own stamp.
// The pace of the rounds uses the steady clock instead, which a change of the system time does not
// move.
long long unixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The smaller of the two limits applies, so that probes do not wait beyond the interval: an
// interval of 10 s with a probe timeout of 15 s gives 10 s. Both values are fixed from here on; a
// later reconfigure leaves them alone.
FleetMonitor::FleetMonitor(const ServeConfig& config, ProbeScheduler& scheduler,
                           ExporterMetrics& metrics)
    : intervalSeconds_(config.intervalSeconds),
      timeoutSeconds_(std::min(config.intervalSeconds, config.probeTimeoutSeconds)),
      scheduler_(scheduler),
      metrics_(metrics) {
    reconfigure(config);
}

// Builds the new list in the order of the config and takes over old entries that match. The module
// name of an entry must be one the config can resolve, as the pointer is used at once. Old members
// that no entry claims are dropped with their history.
void FleetMonitor::reconfigure(const ServeConfig& config) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Member> members;
    for (const FleetMember& entry : config.fleet) {
        const std::shared_ptr<const Module> module = config.module(entry.module);
        // The number of registers must match too, because histories are kept by position: state
        // pairs registers[i] of a member with registers[i] of its module.
        const auto kept = std::find_if(members_.begin(), members_.end(), [&](const Member& old) {
            return old.text == entry.target && old.module->name == module->name &&
                   old.module->registers.size() == module->registers.size();
        });
        if (kept != members_.end()) {
            members.push_back(std::move(*kept));
            // An entry taken over leaves the old list at once, so a target listed twice cannot
            // claim the same, already moved-from member again.
            members_.erase(kept);
            // The new module replaces the old one even under the same name, so that changed help
            // texts and scales take effect. Points already stored keep the scale they were
            // recorded with.
            members.back().module = module;
            continue;
        }
        Member member;
        member.text = entry.target;
        member.module = module;
        member.registers.resize(member.module->registers.size());
        members.push_back(std::move(member));
    }
    members_ = std::move(members);
}

// Destroying a std::thread that is still joinable ends the program, so the thread has to be joined
// first.
FleetMonitor::~FleetMonitor() { stop(); }

// Meant to be called once: assigning over a running std::thread ends the program, and stopping_ is
// never set back, so a thread started after stop would leave after a single round.
void FleetMonitor::start() {
    thread_ = std::thread([this] { run(); });
}

// Waits for a round in progress to finish, since the flag is looked at between rounds. A second
// call does no harm, because the thread is no longer joinable. It must not be called from the
// polling thread, which cannot join itself.
void FleetMonitor::stop() {
    {
        // Setting the flag under the lock keeps run from missing the wake-up between its test of
        // the flag and its sleep. The lock is released before the join, because the thread needs
        // it to finish its round.
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void FleetMonitor::run() {
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(intervalSeconds_));
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        pollOnce();
        // Counts from the time the round was due, not from its end, so rounds do not drift. With
        // an interval of 10 s, a first round of 3 s is followed by one at 10 s; a first round of
        // 14 s is followed by one at 14 s, and the next is due at 24 s.
        next += interval;
        const auto now = std::chrono::steady_clock::now();
        if (next < now) next = now;  // a round longer than the interval: start the next at once
        std::unique_lock<std::mutex> lock(mutex_);
        // The test guards against spurious wake-ups, and it is made even when next has already
        // passed, so rounds that overrun still notice a stop.
        if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
}

// Runs one round in stages: begin the lookups, start the probes or pick up recent scrapes, wait
// for the probes, then store everything under the lock. The vectors run in parallel: index i means
// the same member of the round in all of them.
void FleetMonitor::pollOnce() {
    // The round's members, taken under the lock: a reload may change the fleet meanwhile.
    struct RoundMember {
        std::string text;
        std::shared_ptr<const Module> module;
    };
    std::vector<RoundMember> round;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const Member& member : members_) round.push_back({member.text, member.module});
    }
    const std::size_t count = round.size();
    // One deadline for the whole round. Members are probed side by side, so several silent
    // instruments cost one timeout and not one each.
    const auto deadline =
        ProbeScheduler::Clock::now() + std::chrono::duration_cast<ProbeScheduler::Clock::duration>(
                                           std::chrono::duration<double>(timeoutSeconds_));
    const long long roundMs = unixMs();
    // With an interval of 30 s and a round at 100000 ms the limit is 70000: a scrape stamped 80000
    // is used, one stamped 70000 or earlier is not.
    const long long freshMs = roundMs - static_cast<long long>(intervalSeconds_ * 1000);
    std::vector<TargetInLookup> lookups;
    for (const RoundMember& member : round) lookups.push_back(beginTarget(member.text, deadline));
    std::vector<std::optional<ProbeResult>> probed(count);
    std::vector<std::optional<ProbeScheduler::Answered>> scraped(count);
    std::vector<std::shared_ptr<ProbeJob>> jobs(count);
    std::vector<std::optional<Target>> targets(count);
    auto start = [&](std::size_t i) {
        const RoundMember& member = round[i];
        const TargetChoice choice = finishTarget(lookups[i]);
        if (!choice.target) {
            // The target could not be used, so no job is started. The failure is still recorded
            // like a probe's, with a duration of 0 and the configured text as its name.
            Target named;
            named.text = member.text;
            probed[i] =
                failedProbe(named, *member.module, choice.lookupTimedOut ? "timeout" : "address",
                            choice.refusal, 0);
            return;
        }
        targets[i] = choice.target;
        // A scrape within the interval already read it: the page shows what that scrape got.
        scraped[i] = scheduler_.latestScrape(*choice.target, member.module->name);
        if (scraped[i] && scraped[i]->unixMs > freshMs) return;
        // Too old: cleared, so that scraped[i] stays set just where the scrape takes the place of
        // a probe.
        scraped[i].reset();
        jobs[i] = scheduler_.startProbe(*choice.target, member.module, deadline);
    };
    // Addresses first, so that a slow resolver delays no probe of one.
    for (std::size_t i = 0; i < count; ++i) {
        if (!lookups[i].lookup) start(i);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (lookups[i].lookup) start(i);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!jobs[i]) continue;
        // All jobs are already started, so waiting for them one after another does not go past the
        // shared deadline. targets[i] is set wherever a job exists, which the timeout case below
        // relies on.
        probed[i] = scheduler_.wait(jobs[i], deadline);
        if (!probed[i]) {
            probed[i] = failedProbe(*targets[i], *round[i].module, "timeout",
                                    "no answer within " + formatDuration(timeoutSeconds_ * 1000) +
                                        ", the time limit of the probe",
                                    timeoutSeconds_);
        }
    }
    const long long ms = unixMs();
    const std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < count; ++i) {
        // Counted before the member is looked up, so a probe counts even if its member has left
        // meanwhile. A reused scrape is not counted as a fleet probe. This runs with mutex_ held,
        // and so does the metrics' observer: it must not call state or reconfigure, which take the
        // same lock.
        if (probed[i]) metrics_.recordProbe("fleet", *probed[i]);
        // Positions may have shifted in a reload, so members are matched again, by text and by the
        // module object itself. A result read with a module that has since been replaced is
        // dropped, and the next round fills the gap.
        const auto member = std::find_if(members_.begin(), members_.end(), [&](const Member& m) {
            return m.text == round[i].text && m.module == round[i].module;
        });
        if (member == members_.end()) continue;  // left the fleet in a reload meanwhile
        if (probed[i]) {
            record(*member, *probed[i], ms);
        } else if (scraped[i] && scraped[i]->unixMs > member->lastMs) {
            record(*member, scraped[i]->result, scraped[i]->unixMs);
        }
    }
}

// The caller holds mutex_. A success replaces the latest result but leaves the last failure and
// its time in place.
void FleetMonitor::record(Member& member, const ProbeResult& result, long long ms) {
    member.last = result;
    member.lastMs = ms;
    if (result.failure) {
        member.lastFailure = result.failure->text;
        member.lastFailureMs = ms;
    }
    const long long oldest = ms - static_cast<long long>(kHistorySeconds * 1000);
    // Points are appended in the order they are recorded, so the old ones are at the front and
    // trimming can stop at the first that is recent enough.
    auto keep = [&](std::deque<Point>& points, std::optional<double> value) {
        points.push_back({ms, value});
        while (!points.empty() && points.front().ms < oldest) points.pop_front();
    };
    // A failed probe leaves a point without a value, which the page draws as a gap and not as a
    // line across the outage.
    keep(member.latency, result.up ? std::optional<double>(result.seconds * 1000) : std::nullopt);
    // Bounded by both lists: a result with fewer readings than the module has registers adds no
    // point for the rest.
    for (std::size_t i = 0; i < member.registers.size() && i < result.registers.size(); ++i) {
        const RegisterReading& reading = result.registers[i];
        keep(member.registers[i], reading.value ? std::optional<double>(scaledValue(
                                                      *reading.value, reading.moduleRegister.scale))
                                                : std::nullopt);
    }
}

// Copies everything into the JSON while holding the lock, so the answer stays valid after a reload
// or another round. A member not yet probed has probed and up both false; the script needs probed
// to show it as waiting and not as down.
Json FleetMonitor::state() {
    // Gives pairs of time and value, such as [1000, 21.7], with null for a value not read. The
    // script picks them apart by position.
    auto points = [](const std::deque<Point>& series) {
        Json list = Json::array();
        for (const Point& point : series) {
            list.push_back(
                Json::array({point.ms, point.value ? Json(*point.value) : Json(nullptr)}));
        }
        return list;
    };
    const std::lock_guard<std::mutex> lock(mutex_);
    Json instruments = Json::array();
    for (const Member& member : members_) {
        Json entry = {{"target", member.text}, {"module", member.module->name}};
        const ProbeResult* last = member.last ? &*member.last : nullptr;
        entry["probed"] = last != nullptr;
        entry["up"] = last != nullptr && last->up;
        entry["address"] = last ? last->address : member.text;
        entry["protocol"] = last ? last->protocol : "";
        // Null both before the first probe and for a field not read; the page shows a dash for
        // either.
        auto field = [&](Field which) -> Json {
            const auto value = last ? fieldValue(*last, which) : std::nullopt;
            return value ? Json(formatField(FieldValue{which, value, std::nullopt}))
                         : Json(nullptr);
        };
        entry["boardId"] = field(Field::BoardId);
        entry["firmware"] = field(Field::Firmware);
        entry["mac"] = field(Field::Mac);
        entry["latencyMs"] = last ? Json(last->seconds * 1000) : Json(nullptr);
        entry["failure"] = last && last->failure ? Json{{"kind", last->failure->kind},
                                                        {"reason", last->failure->text}}
                                                 : Json(nullptr);
        entry["lastFailure"] = member.lastFailure;
        entry["lastFailureTime"] = member.lastFailureMs;
        entry["lastProbeTime"] = member.lastMs;
        entry["latency"] = points(member.latency);
        Json registers = Json::array();
        for (std::size_t i = 0; i < member.registers.size(); ++i) {
            const ModuleRegister& moduleRegister = member.module->registers[i];
            registers.push_back({{"name", moduleRegister.name},
                                 {"register", moduleRegister.reg},
                                 {"page", moduleRegister.page},
                                 {"help", moduleRegister.help},
                                 {"points", points(member.registers[i])}});
        }
        entry["registers"] = registers;
        instruments.push_back(entry);
    }
    // The page takes now as the right edge of its plots, so a browser whose clock is off still
    // places the points correctly.
    return Json{
        {"intervalSeconds", intervalSeconds_}, {"now", unixMs()}, {"instruments", instruments}};
}

}  // namespace qvctl
