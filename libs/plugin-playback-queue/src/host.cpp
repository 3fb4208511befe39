#include <vorn/queue_host/host.hpp>

#include <nlohmann/json.hpp>

namespace vorn::queue_host {

namespace pq = vorn::playback_queue;

QueueHost::QueueHost(HostPorts ports, std::optional<pq::QueueSnapshot> loaded) : ports_(std::move(ports)) {
  if (loaded) {
    const pq::Repeat repeat = loaded->repeat;
    pq::restore_queue(state_, std::move(*loaded));
    ports_.sync_loop(repeat);
  }
  last_write_ = ports_.now();
}

void QueueHost::apply_timer_effects(const pq::Effects& effects) {
  // The last timer effect of the list decides.
  for (const auto& e : effects) {
    if (const auto* set = std::get_if<pq::effect::SetTimer>(&e)) ports_.set_timer(set->after_ms);
    else if (std::holds_alternative<pq::effect::CancelTimer>(e)) ports_.cancel_timer();
  }
}

void QueueHost::emit_effect(const pq::QueueEffect& e) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, pq::effect::LoadItem>) {
          ports_.emit(kLoadItemEvent, pq::queue_effect_to_json(e));
        } else if constexpr (std::is_same_v<T, pq::effect::PreloadNext>) {
          if (x.entry.item.playback_url) ports_.warm_up(*x.entry.item.playback_url);
          ports_.emit(kPreloadNextEvent, pq::queue_effect_to_json(e));
        } else if constexpr (std::is_same_v<T, pq::effect::QueueNeedsMore>) {
          ports_.emit(kNeedsMoreEvent, pq::queue_effect_to_json(e));
        } else if constexpr (std::is_same_v<T, pq::effect::QueueEnded>) {
          ports_.emit(kEndedEvent, pq::queue_effect_to_json(e));
        } else if constexpr (std::is_same_v<T, pq::effect::EmitDelta>) {
          if (const auto* r = std::get_if<pq::delta::RepeatChanged>(&x.delta)) ports_.sync_loop(r->repeat);
          ports_.emit(kDeltaEvent, pq::queue_delta_to_json(x.delta));
        } else if constexpr (std::is_same_v<T, pq::effect::EmitSnapshot>) {
          ports_.sync_loop(x.snapshot.repeat);
          ports_.emit_snapshot(x.snapshot);
        }
        // requestWindow reaches the page through the answer only; the
        // timer effects were applied before.
      },
      e);
}

void QueueHost::write(const pq::QueueSnapshot& snapshot) {
  last_write_ = ports_.now();
  if (ports_.persist(snapshot)) {
    dirty_ = false;
  } else {
    // Not on disk: stays dirty, so the write-behind and the exit flush retry.
    dirty_ = true;
    ports_.arm_write_behind(kWriteBehind);
  }
}

pq::Effects QueueHost::dispatch(pq::QueueEvent event) {
  pq::Effects effects = pq::apply_queue_mutation(state_, std::move(event));
  apply_timer_effects(effects);
  for (const auto& e : effects) emit_effect(e);
  // The snapshot shares the state's entries and play order, so making one
  // is cheap; its text is written only for the event a page gets, and for
  // the file.
  pq::QueueSnapshot snap = pq::make_queue_snapshot(state_);
  dirty_ = true;
  if (ports_.now() - last_write_ > kWriteInterval) {
    ports_.emit_snapshot(snap);
    write(snap);
  } else {
    ports_.emit_snapshot(std::move(snap));
    ports_.arm_write_behind(kWriteBehind);
  }
  return effects;
}

void QueueHost::restore(pq::QueueSnapshot snapshot) {
  ports_.cancel_timer();
  pq::restore_queue(state_, std::move(snapshot));
  pq::QueueSnapshot snap = pq::make_queue_snapshot(state_);
  ports_.sync_loop(snap.repeat);
  ports_.emit_snapshot(snap);
  write(snap);
}

void QueueHost::flush() {
  if (dirty_) write(pq::make_queue_snapshot(state_));
}

void QueueHost::write_behind_due() {
  if (dirty_) write(pq::make_queue_snapshot(state_));
}

pq::QueueSnapshot QueueHost::snapshot() const { return pq::make_queue_snapshot(state_); }

}  // namespace vorn::queue_host
