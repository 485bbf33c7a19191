/*
 * Carries out the plan for one instrument and reports what was sent, what was not, what read back
 * and where it answers. applyInstrument() builds an Applier for a single run(), which settles the
 * kinds that need no writing and hands the rest to change(). change() checks the MAC again, tests
 * whether an address to be vacated is free, sends the steps in order, and on success goes on to
 * readBackAndConfirm(). Progress gathers in result_, and finish() sets the outcome. After a
 * failure the report tells how far the writing got.
 */
#include "apply_steps.h"

#include <chrono>
#include <thread>

#include "address_probe.h"
#include "instrument_state.h"
#include "value_text.h"

namespace qvctl {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPortCheckMs = 300;

// Picks the library's reader for the setting and gives the value with the first octet high, so
// that it compares directly with a step's wanted; toCompatibleForm() turns the compatible-mode
// address round for that. On failure it returns nullopt, with the reason in *failure.
std::optional<std::uint32_t> readSetting(InstrumentSession& session, Setting setting,
                                         std::optional<Failure>* failure) {
    QvBool (*read)(ConnectorInstance*, std::uint32_t*) = nullptr;
    switch (setting) {
        case Setting::Netmask:
            read = qvconnector_maskReader;
            break;
        case Setting::Gateway:
            read = qvconnector_gatewayReader;
            break;
        case Setting::CompatibleAddress:
            read = qvconnector_compatibleModeIpReader;
            break;
        case Setting::Address:
            read = qvconnector_ipReader;
            break;
    }
    const auto value =
        session.read(std::string("reading back the ") + settingName(setting), read, failure);
    if (!value) return std::nullopt;
    return setting == Setting::CompatibleAddress ? toCompatibleForm(*value) : *value;
}

// Returns the failure, or nullopt when the write went through, so callers test the result as "did
// it fail".
std::optional<Failure> writeSetting(InstrumentSession& session, Setting setting,
                                    std::uint32_t value) {
    QvBool (*write)(ConnectorInstance*, std::uint32_t) = nullptr;
    switch (setting) {
        case Setting::Netmask:
            write = qvconnector_maskChanger;
            break;
        case Setting::Gateway:
            write = qvconnector_gatewayChanger;
            break;
        case Setting::CompatibleAddress:
            write = qvconnector_compatibleModeIpChanger;
            value = toCompatibleForm(value);  // first octet in the low byte
            break;
        case Setting::Address:
            write = qvconnector_ipChanger;
            break;
    }
    return session.attempt(
        std::string("changing the ") + settingName(setting),
        [write, value](ConnectorInstance* instance, NoOutput&) { return write(instance, value); });
}

std::optional<std::uint64_t> readMac(InstrumentSession& session, std::optional<Failure>* failure) {
    return session.read("reading the MAC address again", qvconnector_MACAddrReader, failure);
}

std::string stepText(const SettingStep& step) {
    return std::string(settingName(step.setting)) + " " + formatDotted(step.wanted);
}

Target ethernetTarget(std::uint32_t address) {
    Target target;
    target.ip = address;
    target.text = formatDotted(address);
    return target;
}

// A session on the address when the instrument with this MAC answers there; nullptr otherwise.
// `otherMac`, when given, gets the MAC of another instrument that answers there; `answers`, when
// given, says whether anything answers there at all.
std::unique_ptr<InstrumentSession> sessionWith(std::uint64_t mac, std::uint32_t address,
                                               RunContext& context, std::uint64_t* otherMac,
                                               bool* answers = nullptr) {
    // Tries the ports first, so that an address where nothing listens costs a short probe and not
    // the opening of a session. *answers is set from this probe alone: it stays true when the
    // session or the MAC read then fails, and change() relies on that.
    ProbePlan probe;
    probe.addresses = {address};
    probe.timeoutMs = kPortCheckMs;
    const bool responds = probeAddresses(probe, nullptr).front().responds();
    if (answers != nullptr) *answers = responds;
    if (!responds) return nullptr;
    try {
        auto session = std::make_unique<InstrumentSession>(ethernetTarget(address), context);
        std::optional<Failure> failure;
        const auto seen = readMac(*session, &failure);
        if (seen && *seen == mac) return session;
        if (seen && otherMac != nullptr) *otherMac = *seen;
    } catch (const OperationError&) {
    }
    // Nothing answering, a MAC that could not be read and another instrument all end here. A
    // caller that must tell them apart looks at *answers and *otherMac; the latter is left alone
    // unless a different MAC was read.
    return nullptr;
}

// Tries the new address until the instrument answers there, for up to kNewAddressWaitMs.
std::unique_ptr<InstrumentSession> waitForAddress(std::uint64_t mac, std::uint32_t address,
                                                  RunContext& context) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kNewAddressWaitMs);
    for (;;) {
        if (auto session = sessionWith(mac, address, context, nullptr)) return session;
        // Checked after a try, so there is at least one, and the last may end somewhat past the
        // deadline.
        if (Clock::now() >= deadline) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Applies one planned instrument, once: result_ gathers over the run and is not reset. It keeps
// references to the plan item and the context, and the result points to the plan item, so that
// item must outlive the result.
class Applier {
  public:
    Applier(const PlannedInstrument& planned, RunContext& context)
        : planned_(planned), context_(context), entry_(*planned.entry) {
        result_.planned = &planned;
    }

    AppliedInstrument run() {
        using Kind = PlannedInstrument::Kind;
        // Only Change goes on to write; each other kind is settled here, Pending after one more
        // look at the new address.
        switch (planned_.kind) {
            case Kind::AsDeclared:
                return finish(AppliedInstrument::Status::AsDeclared, "");
            case Kind::Pending:
                // It may have taken the address since it was found.
                if (sessionWith(entry_.mac, entry_.address, context_, nullptr)) {
                    result_.answersAt = formatDotted(entry_.address);
                    return finish(AppliedInstrument::Status::AsDeclared, "");
                }
                result_.answersAt = planned_.route->target.text;
                return finish(AppliedInstrument::Status::Pending,
                              planned_.reason + " (instruments differ in when a new address " +
                                  "takes effect)");
            case Kind::NotFound:
                return finish(AppliedInstrument::Status::NotFound, planned_.reason);
            case Kind::InUse:
                return finish(AppliedInstrument::Status::InUse, planned_.reason);
            case Kind::Ambiguous:
            case Kind::Unreadable:
                return finish(AppliedInstrument::Status::Failed, planned_.reason);
            case Kind::Change:
                break;
        }
        try {
            return change();
        } catch (const OperationError& error) {
            return failed(error.failure.message);
        }
    }

  private:
    AppliedInstrument change() {
        const Target& target = planned_.route->target;
        result_.answersAt = target.text;
        InstrumentSession session(target, context_);
        std::optional<Failure> failure;
        // The plan was made from an earlier sighting, and by now another instrument may be in that
        // place. Reading the MAC again before the first write keeps the settings from going to the
        // wrong one.
        const auto mac = readMac(session, &failure);
        if (!mac) return failed(failure->message + "; nothing was written");
        if (*mac != entry_.mac) {
            return failed("the MAC read again on " + target.text + " is " + formatMac(*mac) +
                          ", not " + formatMac(entry_.mac) + ": another instrument answers " +
                          "there now, and nothing was written");
        }
        const std::vector<SettingStep> changes = planned_.changes();
        // The instruments that must leave first come earlier in the plan, but one may have failed
        // or not moved yet, so the address is tried now. A holder of 0 means that no other MAC was
        // read there.
        if (!planned_.after.empty()) {
            std::uint64_t holder = 0;
            bool answers = false;
            const auto there = sessionWith(entry_.mac, entry_.address, context_, &holder, &answers);
            if (holder != 0) {
                return failed("its new address " + formatDotted(entry_.address) +
                              " is still held by " + formatMac(holder) +
                              ", which was to leave it first; nothing was written");
            }
            // Something answers there whose MAC could not be read: the instrument that was to
            // leave may still be there, and two must never share the address.
            if (answers && !there) {
                return failed("its new address " + formatDotted(entry_.address) +
                              " still answers, but the MAC there could not be read; nothing " +
                              "was written");
            }
        }
        // The first failure ends the sending. If the gateway fails among netmask, gateway and
        // address, netmask is in sent, and gateway and address are in notSent: the later ones go
        // in first, then the failed one is inserted ahead of them, which keeps the sending order.
        for (std::size_t i = 0; i < changes.size(); ++i) {
            const SettingStep& step = changes[i];
            // Marks the trace here, so that halfWrittenAddress() counts the requests and replies
            // of this write alone.
            const std::size_t mark = session.mark();
            if (auto failed = writeSetting(session, step.setting, step.wanted)) {
                for (std::size_t k = i + 1; k < changes.size(); ++k) {
                    result_.notSent.push_back(stepText(changes[k]));
                }
                std::string why = failed->message;
                // An address written over Ethernet goes in two parts and can be left half done;
                // step.now is needed to work out the mixed value. Any other failed step is listed
                // as not sent.
                if (step.setting == Setting::Address && session.isEthernet() && step.now) {
                    why += halfWrittenAddress(session.eventsSince(mark), *step.now, step.wanted);
                } else {
                    result_.notSent.insert(result_.notSent.begin(), stepText(step));
                }
                readBackSent(session, changes, i);
                return this->failed(why);
            }
            result_.sent.push_back(stepText(step));
        }
        return readBackAndConfirm(session);
    }

    // The address goes in two halves over Ethernet, the low one first. After only the first,
    // the instrument holds a mixed address (the new low half, the old high one); after a second
    // half sent but not answered it holds that or the new address. Either way it is looked for
    // there, since an instrument may take a new address at once.
    std::string halfWrittenAddress(const std::vector<TraceEvent>& events, std::uint32_t before,
                                   std::uint32_t wanted) {
        int requests = 0, replies = 0;
        for (const TraceEvent& event : events) {
            requests += event.name == "request" ? 1 : 0;
            replies += event.name == "reply" ? 1 : 0;
        }
        const std::uint32_t mixed = (before & 0xFFFF0000u) | (wanted & 0xFFFFu);
        // With no reply the first half may or may not have been taken, so the mixed address is
        // tried first and then the old one.
        if (replies == 0) {
            result_.notSent.push_back("address " + formatDotted(wanted) +
                                      (requests > 0 ? " (its first half was sent but not "
                                                      "answered, and may have been taken)"
                                                    : ""));
            return whereItAnswers({mixed, before});
        }
        const bool halves = mixed != before && mixed != wanted;
        if (halves) result_.mixedAddress = mixed;
        result_.sent.push_back("address, low half (" +
                               (halves ? "the instrument then held " + formatDotted(mixed)
                                       : std::string("confirmed")) +
                               ")");
        std::string why;
        if (requests >= 2) {
            result_.notSent.push_back("address, high half: sent, not answered");
            why =
                "; the first half of the address was confirmed, the second sent but not "
                "answered: the instrument holds " +
                (halves ? formatDotted(mixed) + " (the new low half, the old high half) or " +
                              formatDotted(wanted)
                        : formatDotted(wanted));
        } else {
            result_.notSent.push_back("address, high half");
            why = "; only the first half of the address went: the instrument holds " +
                  (halves ? formatDotted(mixed) + " (the new low half, the old high half)"
                          : formatDotted(wanted));
        }
        return why + whereItAnswers({mixed, wanted, before});
    }

    // "; it answers on 127.0.9.20" for the first of the addresses where this instrument answers.
    std::string whereItAnswers(const std::vector<std::uint32_t>& addresses) {
        // Takes the first address where this very MAC answers, so the caller's order decides;
        // another instrument there does not count.
        for (std::uint32_t address : addresses) {
            if (sessionWith(entry_.mac, address, context_, nullptr)) {
                result_.answersAt = formatDotted(address);
                return "; it answers on " + result_.answersAt;
            }
        }
        // Clears the place change() noted at the start, which would now be out of date.
        result_.answersAt.clear();
        return "; it answers on none of them now";
    }

    // After a failure: which of the settings sent before it read back as sent.
    void readBackSent(InstrumentSession& session, const std::vector<SettingStep>& changes,
                      std::size_t failedAt) {
        // Looks at the steps before the failed one. A value that differs or cannot be read is
        // simply left out of readBack, because the failure already has its reason; a failure that
        // rules out further reads ends the loop.
        for (std::size_t i = 0; i < failedAt; ++i) {
            std::optional<Failure> failure;
            const auto value = readSetting(session, changes[i].setting, &failure);
            if (failure && stopsFurtherReads(failure->reason)) return;
            if (value && *value == changes[i].wanted) {
                result_.readBack.push_back(settingName(changes[i].setting));
            }
        }
    }

    // Reads every declared setting back (over USB all but the compatible-mode address); the
    // ones not read here, after an address change, are read on the new address.
    std::vector<SettingStep> readBack(InstrumentSession& session,
                                      const std::vector<SettingStep>& steps,
                                      std::string* mismatch) {
        // Keeps going after a mismatch or a failed read: the first mismatch alone is worded,
        // matches are added to result_.readBack, and the steps that could not be read are returned
        // for the caller to try elsewhere or fail.
        std::vector<SettingStep> unread;
        for (const SettingStep& step : steps) {
            if (!session.isEthernet() && step.setting == Setting::CompatibleAddress) continue;
            std::optional<Failure> failure;
            const auto value = readSetting(session, step.setting, &failure);
            if (!value) {
                unread.push_back(step);
                continue;
            }
            if (*value == step.wanted) {
                result_.readBack.push_back(settingName(step.setting));
            } else if (mismatch->empty()) {
                *mismatch = std::string("the ") + settingName(step.setting) + " reads back as " +
                            formatDotted(*value) + ", not " + formatDotted(step.wanted);
            }
        }
        return unread;
    }

    // Reads on the old session first, and on the new address for what is left. planned_.steps is
    // used and not changes(), so declared settings that needed no write are confirmed as well. A
    // wrong value fails at once, while an unread one may wait if the address has changed.
    AppliedInstrument readBackAndConfirm(InstrumentSession& session) {
        std::string mismatch;
        std::vector<SettingStep> unread = readBack(session, planned_.steps, &mismatch);
        if (!mismatch.empty()) return failed(mismatch);
        const bool moved = planned_.route->address != entry_.address;
        const auto later = planned_.laterOverEthernet();
        // The address stays, all was read and nothing is left for Ethernet, so the wait for an
        // answer there can be skipped.
        if (!moved && unread.empty() && !later) {
            return finish(AppliedInstrument::Status::Applied, "");
        }
        // Without a move there is no change of address to explain a failed read, so it counts as a
        // failure.
        if (!moved && !unread.empty()) {
            return failed(std::string("the ") + settingName(unread.front().setting) +
                          " could not be read back on " + session.target().text);
        }
        // The new address (or, over USB, the address it keeps) over Ethernet: confirmed when
        // the instrument answers there with its MAC.
        auto there = waitForAddress(entry_.mac, entry_.address, context_);
        // The writes went through, so this is Pending and not Failed. A compatible-mode address
        // still to be set goes into notSent, since there is no Ethernet session to send it on.
        if (!there) {
            std::string why = "the settings were written";
            why += unread.empty() ? " and read back" : "";
            why += ", but it does not answer on " + formatDotted(entry_.address) +
                   " yet (instruments differ in when a new address takes effect)";
            if (later) {
                why += "; the compatible-mode address has no USB form and is set over Ethernet " +
                       std::string("once it answers there: run qvctl apply again then");
                result_.notSent.push_back(stepText(*later));
            }
            return finish(AppliedInstrument::Status::Pending, why);
        }
        result_.answersAt = formatDotted(entry_.address);
        std::string mismatchThere;
        // Now just the steps left over from the old session are read; one still unread has no
        // further place to be tried.
        unread = readBack(*there, unread, &mismatchThere);
        if (!mismatchThere.empty()) return failed(mismatchThere);
        if (!unread.empty()) {
            return failed(std::string("the ") + settingName(unread.front().setting) +
                          " could not be read back on " + formatDotted(entry_.address));
        }
        if (later) {
            // Read first: on some instruments it follows the address just written.
            std::optional<Failure> failure;
            const auto now = readSetting(*there, later->setting, &failure);
            // Writes unless the value is known to be right already; a failed read counts as a
            // difference.
            if (!now || *now != later->wanted) {
                if (auto failed = writeSetting(*there, later->setting, later->wanted)) {
                    result_.notSent.push_back(stepText(*later));
                    return this->failed(failed->message);
                }
                result_.sent.push_back(stepText(*later));
            }
            std::string laterMismatch;
            // Read back in both cases, so the setting gets into result_.readBack even when no
            // write was needed.
            unread = readBack(*there, {*later}, &laterMismatch);
            if (!laterMismatch.empty()) return failed(laterMismatch);
            if (!unread.empty()) {
                return failed("the compatible-mode address could not be read back on " +
                              formatDotted(entry_.address));
            }
        }
        return finish(AppliedInstrument::Status::Applied, "");
    }

    AppliedInstrument failed(const std::string& reason) {
        return finish(AppliedInstrument::Status::Failed, reason);
    }

    AppliedInstrument finish(AppliedInstrument::Status status, const std::string& reason) {
        result_.status = status;
        result_.reason = reason;
        return result_;
    }

    const PlannedInstrument& planned_;
    RunContext& context_;
    const InventoryEntry& entry_;
    AppliedInstrument result_;
};

}  // namespace

AppliedInstrument applyInstrument(const PlannedInstrument& planned, RunContext& context) {
    return Applier(planned, context).run();
}

// The words agree with kindName() in apply_plan.cpp where a status has a matching kind, so plan
// and result read alike.
const char* statusName(AppliedInstrument::Status status) {
    switch (status) {
        case AppliedInstrument::Status::Applied:
            return "applied";
        case AppliedInstrument::Status::AsDeclared:
            return "already as declared";
        case AppliedInstrument::Status::Pending:
            return "pending";
        case AppliedInstrument::Status::NotFound:
            return "not found";
        case AppliedInstrument::Status::InUse:
            return "in use";
        case AppliedInstrument::Status::Failed:
            return "failed";
    }
    return "";
}

}  // namespace qvctl
