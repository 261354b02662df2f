#include "tarvel/vorn-backend-modal/src/deploy.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "platform/result/result.hpp"
#include "platform/time/time.hpp"
#include "tarvel/vorn-connector-kit/listing.hpp"

namespace vorn::backend_modal::deploy {

namespace {

using sandbox_connector::Convergence;
using sandbox_connector::DeployWatch;
using sandbox_connector::Listed;

std::string exited_text(const std::string& id, std::optional<int> code, const config::ProviderConfig& config) {
  const std::string shown = code ? "Some(" + std::to_string(*code) + ")" : "None";
  return "sandbox " + id + " exited during startup (exit code " + shown +
         "); not recreating in this call \u2014 check the harness image " + config.image + " and its logs in Modal";
}

std::string timed_out_text(const std::string& id) {
  return "sandbox " + id + " did not reach Running within " + std::to_string(kStartupBudget.count()) + "s";
}

std::string undecodable_text(const std::string& id) {
  return "sandbox " + id +
         " for this agent is in an undecodable state; refusing to converge past it \u2014 inspect it with the Modal "
         "CLI";
}

// The agent's sandboxes as one list shows them, those known gone left out.
struct Listing {
  std::vector<Listed> live;
  std::vector<std::string> exited;
  std::map<std::string, std::optional<int>> exit_codes;
  std::vector<Listed> unknown;
};

// Of two entries of one sandbox, what a later view says: an exit is final,
// and a poll that answered beats one that could not.
int finality(const std::string& state) {
  if (state == "exited") return 3;
  if (state == "running") return 2;
  if (state == "provisioning") return 1;
  return 0;
}

Listing read_listing(const std::vector<SidecarInstance>& found, const Convergence& race) {
  // The sidecar lists by the agent's tag and writes no tags itself: the
  // entries are the agent's, but one sandbox may show more than once.
  std::vector<sandbox_connector::ListEntry> entries;
  entries.reserve(found.size());
  for (const auto& i : found) entries.push_back({.id = i.id, .made = i.created_at, .finality = finality(i.state)});
  Listing out;
  for (auto& own : sandbox_connector::agents_own(entries, {})) {
    const SidecarInstance& instance = found[own.entry];
    if (race.known_gone(instance.id)) continue;
    Listed listed = std::move(own.listed);
    if (instance.state == "provisioning" || instance.state == "running") {
      out.live.push_back(std::move(listed));
    } else if (race.is_gone(instance.id)) {
      continue;
    } else if (instance.state == "exited") {
      out.exited.push_back(instance.id);
      out.exit_codes[instance.id] = instance.exit_code;
    } else {
      out.unknown.push_back(std::move(listed));
    }
  }
  return out;
}

// Why the exited sandboxes could not all be cleared; `unsure` when the
// state read after a failed terminate failed too, which proves nothing of
// the sandbox (the service may have forgotten it): the list and the
// terminate are tried again.
struct Uncleared {
  std::string text;
  bool unsure = false;
};

// Terminates the exited sandboxes before a create; a list that lags and
// still shows them skips them after.
vorn::Result<void, Uncleared> clear_exited(ModalOps& ops, Convergence& race, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (auto done = ops.terminate(id); !done) {
      // One the service no longer knows (its own end came first) needs
      // no clearing.
      std::string text = "could not clear exited sandbox " + id + ": " + done.error().message();
      const auto now = ops.status(id);
      if (!now)
        return std::unexpected(Uncleared{text + "; reading its state then failed: " + now.error().message(), true});
      if (now->kind != SandboxState::Kind::Gone) return std::unexpected(Uncleared{std::move(text)});
    }
    race.gone(id);
  }
  return {};
}

// What a deploy says when its sandbox was ended from outside and the
// deadline passed before a new one could run.
std::string ended_text(const std::string& id, std::optional<int> code) {
  const std::string shown = code ? "Some(" + std::to_string(*code) + ")" : "None";
  return "sandbox " + id + " was ended from outside (exit code " + shown +
         ") while this deploy brought it up, and no other sandbox of this agent is live; deploy again";
}

// Whether a create's failure says the sandbox's name is held: a 409, or the
// service's "already_exists".
bool name_taken(const std::string& why) {
  for (const char* mark : {"already_exists", "already exists", "409 Conflict"}) {
    if (why.find(mark) != std::string::npos) return true;
  }
  return false;
}

// Whether an exit is the image's own: a sandbox that ended by itself while
// it started. One ended by a signal (a terminate ends it with 137) or one
// that had run is not, and is replaced.
bool image_exit(std::optional<int> code, bool had_run) { return !had_run && !(code && *code > 128); }

CreateRequest create_request(const std::string& pubkey_hex, const config::ProviderConfig& config, const Env& env) {
  CreateRequest request;
  request.name = sandbox_name(pubkey_hex);
  request.image = config.image;
  request.app = config.app;
  request.environment = config.environment;
  request.region = config.region;
  request.cpu_milli = config.cpu_milli;
  request.memory_mib = config.memory_mib;
  request.timeout_secs = config.sandbox_timeout_seconds;
  request.env = env;
  request.tags = {{"vorn.agent-pubkey", pubkey_hex}, {"vorn.managed-by", "vorn-backend-modal"}};
  return request;
}

}  // namespace

std::string sandbox_name(const std::string& pubkey_hex) { return "vorn-agent-" + pubkey_hex.substr(0, 12); }

vorn::Result<Awaited, std::string> await_running(ModalOps& ops, const std::string& id, DeployWatch& watch) {
  for (;;) {
    auto state = ops.status(id);
    if (!state) return std::unexpected("could not read sandbox " + id + " status: " + state.error().message());
    switch (state->kind) {
      case SandboxState::Kind::Running:
        return Awaited{Awaited::Kind::Running, std::nullopt};
      case SandboxState::Kind::Exited:
        return Awaited{Awaited::Kind::Exited, state->exit_code};
      case SandboxState::Kind::Gone:
        return Awaited{Awaited::Kind::Gone, std::nullopt};
      case SandboxState::Kind::Provisioning:
      case SandboxState::Kind::Unknown:
        break;
    }
    // A status still on its way at the deadline is judged first.
    if (watch.expired()) return Awaited{Awaited::Kind::TimedOut, std::nullopt};
    watch.pause("sandbox " + id + " to reach Running", kPollInterval);
  }
}

namespace {

using Loss = Convergence::Loss;

// Whether the sidecar lists `id` live now.
vorn::Result<bool, std::string> listed_live(ModalOps& ops, const std::string& pubkey_hex, const std::string& id) {
  auto again = ops.find(pubkey_hex);
  if (!again) return std::unexpected(again.error().message());
  return std::ranges::any_of(*again, [&](const SidecarInstance& i) { return i.id == id && i.state != "exited"; });
}

}  // namespace

namespace {

// One deploy: what it knows, and what it does on its way out.
struct ModalDeploy {
  ModalOps& ops;
  const std::string& pubkey;
  const config::ProviderConfig& config;
  DeployWatch& watch;
  Convergence race;
  // Whether this deploy's own sandbox (race.own()) has been seen running.
  bool own_running = false;

  vorn::Result<void, std::string> terminate(const std::string& id) {
    if (auto done = ops.terminate(id); !done) return std::unexpected(done.error().message());
    return {};
  }
  Convergence::KillCall terminator() {
    return [this](const std::string& id) { return terminate(id); };
  }
  Convergence::LiveCall liveness() {
    return [this](const std::string& id) { return listed_live(ops, pubkey, id); };
  }

  // A failing deploy terminates its own sandbox only when a list shows a
  // better-ranked one: otherwise another deploy may have answered with it,
  // and the deploys that converge on it keep it or replace it.
  bool end_own_if_outranked() {
    if (!race.own()) return false;
    watch.clean_up();
    const std::string id = *race.own();
    const bool outranked = race.outranked_now(
        [&]() -> vorn::Result<std::vector<Listed>, std::string> {
          auto found = ops.find(pubkey);
          if (!found) return std::unexpected(found.error().message());
          auto listing = read_listing(*found, race);
          const auto mine = std::ranges::find(listing.live, id, &Listed::id);
          // Not listed live: not yet, or ended (a racing deploy terminated it).
          if (mine == listing.live.end()) {
            auto state = ops.status(id);
            if (state && (state->kind == SandboxState::Kind::Exited || state->kind == SandboxState::Kind::Gone)) {
              race.gone(id);
            }
          }
          for (const auto& u : listing.unknown) {
            if (mine != listing.live.end() && sandbox_connector::ranks_before(u, *mine)) {
              return std::unexpected("sandbox " + u.id + " is in an undecodable state");
            }
          }
          return std::move(listing.live);
        },
        [this](const std::string& other) {
          auto state = ops.status(other);
          return state && state->kind == SandboxState::Kind::Running;
        });
    return outranked && race.end_own_outranked(terminator(), liveness());
  }
  vorn::Result<std::string, std::string> fail(std::string text) {
    (void)end_own_if_outranked();
    return std::unexpected(std::move(text));
  }
  vorn::Result<std::string, std::string> cannot_tell(const std::string& lacks) {
    std::string text = race.cannot_tell(lacks);
    const std::string id = race.own().value_or("");
    if (end_own_if_outranked()) text += "; sandbox " + id + ", which this deploy made, has been terminated";
    return std::unexpected(std::move(text));
  }
  // `id` ended: by its image while it started (the answer, unless a racing
  // deploy's shows), or from outside (a new one is made unless one shows).
  void ended(const std::string& id, std::optional<int> code, bool had_run) {
    const bool image = image_exit(code, had_run);
    race.gone(id);
    race.lost(image ? exited_text(id, code, config) : ended_text(id, code), image ? Loss::Final : Loss::Recreate);
  }
  void own_ended(std::optional<int> code) {
    ended(*race.own(), code, own_running);
    own_running = false;
  }
  // The sandbox an answer names, asked about by id right before the reply:
  // one that ended had run, so its end is from outside.
  Convergence::Standing standing(const std::string& id) {
    auto state = ops.status(id);
    if (!state) return Convergence::Standing::Unsure;
    switch (state->kind) {
      case SandboxState::Kind::Running:
        return Convergence::Standing::Stands;
      case SandboxState::Kind::Exited:
        if (race.own() == id) {
          own_ended(state->exit_code);
        } else {
          ended(id, state->exit_code, true);
        }
        return Convergence::Standing::Gone;
      case SandboxState::Kind::Gone:
        if (race.own() == id) {
          own_vanished();
        } else {
          (void)race.ended(id, Convergence::Standing::Gone);
        }
        return Convergence::Standing::Gone;
      case SandboxState::Kind::Provisioning:
      case SandboxState::Kind::Unknown:
        break;
    }
    return Convergence::Standing::Unsure;
  }
  // Own, which the latest list does not show, is not listed yet or has
  // ended: its state tells which, though a read by id that lags may still
  // say running for one the lists leave out. Whether it ended.
  bool own_unlisted_ended() {
    const std::string id = *race.own();
    auto state = ops.status(id);
    if (state && state->kind == SandboxState::Kind::Gone) {
      own_vanished();
    } else if (state && state->kind == SandboxState::Kind::Exited) {
      own_ended(state->exit_code);
    } else if (race.ended(id, Convergence::Standing::Unsure)) {
      race.lost(ended_text(id, std::nullopt), Loss::Recreate);
      own_running = false;
    } else {
      return false;
    }
    return true;
  }
  // The service no longer knows own: terminated from outside, or a read by
  // id that lags behind its create (a list that shows it again has it
  // asked about again, and a create refused for the name it holds follows
  // it).
  void own_vanished() {
    const std::string id = *race.own();
    (void)race.ended(id, Convergence::Standing::Gone);
    race.lost(ended_text(id, std::nullopt), Loss::Recreate);
    own_running = false;
  }
};

}  // namespace

vorn::Result<std::string, std::string> deploy(ModalOps& ops, const std::string& pubkey_hex,
                                              const config::ProviderConfig& config, Env env, DeployWatch& watch) {
  ModalDeploy run{ops, pubkey_hex, config, watch, Convergence(watch, kPollInterval)};
  Convergence& race = run.race;
  bool& own_running = run.own_running;
  for (;;) {
    std::optional<std::string> unreadable;
    if (race.own() && !own_running) {
      const std::string id = *race.own();
      auto awaited = await_running(ops, id, watch);
      if (!awaited) {
        unreadable = std::move(awaited.error());
      } else {
        switch (awaited->kind) {
          case Awaited::Kind::Running:
            own_running = true;
            race.ran(id);
            break;
          case Awaited::Kind::Exited:
            run.own_ended(awaited->exit_code);
            break;
          case Awaited::Kind::Gone:
            run.own_vanished();
            break;
          case Awaited::Kind::TimedOut:
            return run.fail(timed_out_text(id));
        }
      }
    }
    auto found = ops.find(pubkey_hex);
    if (!found) return run.fail("could not list existing sandboxes: " + found.error().message());
    auto listing = read_listing(*found, race);
    if (race.own() && listing.exit_codes.contains(*race.own())) run.own_ended(listing.exit_codes[*race.own()]);
    // A create refused for its name says nothing more once a sandbox of the
    // agent shows: a live one is followed, and one that ended (as the
    // sidecar asked it by id) holds the name no longer.
    if (race.name_held() && (!listing.live.empty() || !listing.exited.empty())) race.forget_loss();
    const auto own_listed = [&] {
      return std::ranges::any_of(listing.live, [&](const Listed& l) { return l.id == race.own(); });
    };
    // A state that cannot be read says nothing of whether own stands: one
    // no list shows yet is asked about again.
    if (unreadable && race.own()) {
      if (own_listed() || !race.read_again("sandbox " + *race.own() + " to answer")) {
        return run.fail(std::move(*unreadable));
      }
      continue;
    }
    auto reading = race.read(listing.live);
    if (reading.own_missing && race.own() && run.own_unlisted_ended()) reading = race.read(listing.live);
    if (reading.kind == Convergence::Reading::Kind::Behind) {
      if (!race.read_again("the list of the agent's sandboxes to catch up")) return run.cannot_tell(reading.lacks);
      continue;
    }
    // A sandbox whose state cannot be told that ranks first stops the
    // deploy: which one every deploy keeps depends on it. Its state is
    // asked again until the deadline (a poll the service failed once tells
    // nothing of the sandbox).
    const Listed* first_unknown = nullptr;
    for (const auto& u : listing.unknown) {
      if (first_unknown == nullptr || sandbox_connector::ranks_before(u, *first_unknown)) first_unknown = &u;
    }
    if (first_unknown != nullptr && (reading.kind == Convergence::Reading::Kind::Empty ||
                                     sandbox_connector::ranks_before(*first_unknown, reading.ranked.front()))) {
      if (race.read_again("the state of sandbox " + first_unknown->id + " to be readable")) continue;
      return run.fail(undecodable_text(first_unknown->id));
    }
    if (reading.kind == Convergence::Reading::Kind::Empty) {
      if (const auto& why = race.lost_reason()) {
        // The racing deploy that ended this one's, or holds the name, keeps
        // a sandbox the list may not show yet.
        if (race.awaiting_racer() && race.read_again("the sandbox a racing deploy keeps to be listed")) continue;
        if (!race.recreates() || watch.expired()) return std::unexpected(*why);
        race.forget_loss();
      }
      if (auto cleared = clear_exited(ops, race, listing.exited); !cleared) {
        if (cleared.error().unsure && race.read_again("the exited sandboxes of the agent to be cleared")) continue;
        return std::unexpected(std::move(cleared.error().text));
      }
      if (!race.creating()) return std::unexpected(race.no_time_to_create());
      auto id = ops.create(create_request(pubkey_hex, config, env));
      if (!id) {
        // A racing deploy's sandbox may hold the name: listed again, it is
        // followed, and waited for longer when the service says the name
        // is taken (a lagging list may show its holder late).
        const std::string why = id.error().message();
        race.lost("could not create the sandbox: " + why, name_taken(why) ? Loss::Held : Loss::Final);
        continue;
      }
      race.made(*id);
      own_running = false;
      continue;
    }
    const Listed& kept = reading.ranked.front();
    const bool ours = race.own() == kept.id;
    if (!ours && !race.has_run(kept.id)) {
      auto awaited = await_running(ops, kept.id, watch);
      if (!awaited) {
        // Terminated by its creator meanwhile, perhaps: the list tells.
        if (!race.read_again("the list of the agent's sandboxes to settle")) {
          return run.fail(std::move(awaited.error()));
        }
        continue;
      }
      if (awaited->kind == Awaited::Kind::TimedOut) return run.fail(timed_out_text(kept.id));
      if (awaited->kind == Awaited::Kind::Gone) {
        (void)race.ended(kept.id, Convergence::Standing::Gone);
        continue;
      }
      if (awaited->kind == Awaited::Kind::Exited) {
        // One found and awaited that exits is reported (its image's) or
        // replaced (ended from outside), unless another live one shows.
        if (race.own()) {
          race.gone(kept.id);
        } else {
          run.ended(kept.id, awaited->exit_code, false);
        }
        continue;
      }
      // The answer rests on a list read after this wait.
      race.ran(kept.id);
      continue;
    }
    if (!race.settled(reading)) {
      if (!race.read_again("the list of the agent's sandboxes to settle")) {
        return run.cannot_tell(Convergence::unsettled(kept.id));
      }
      continue;
    }
    if (reading.ranked.size() == 1) {
      if (auto id = race.answer(reading, [&](const std::string& which) { return run.standing(which); })) return *id;
      if (!race.read_again("sandbox " + kept.id + " to answer")) {
        return run.cannot_tell(Convergence::unconfirmed(kept.id));
      }
      continue;
    }
    // Own, when it lost, is among the duplicates: each would run a second
    // harness under one key. The answer rests on a list read after them.
    auto cleared = race.clear_duplicates(reading, run.terminator(), run.liveness());
    if (!race.own()) own_running = false;
    if (!cleared) return run.fail(std::move(cleared.error()));
  }
}

}  // namespace vorn::backend_modal::deploy
