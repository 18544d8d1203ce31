#include "net/rigctl_session.h"

#include <algorithm>
#include <utility>

#include "net/rigctl_command.h"

namespace k2term {

namespace {

using rigctl::command;
namespace status = rigctl::status;

}  // namespace

rigctl_session::~rigctl_session() {
  turns_.release(pending_);
}

std::optional<std::string> rigctl_session::run(std::string_view line, clock::time_point now) {
  if (rigctl::is_blank(line)) return std::string();
  job_.start(rigctl::parse_request(line));
  if (auto answer = rigctl::answer_without_radio(request())) {
    // A quit with arguments is an invalid request like any other: answered, and nothing done.
    finished_ = request().what == command::quit && request().valid;
    return answer;
  }
  waiting_ = true;
  return advance(now);
}

std::optional<std::string> rigctl_session::resume(clock::time_point now) {
  if (!waiting_) return std::nullopt;
  return advance(now);
}

std::optional<rigctl_session::clock::time_point> rigctl_session::deadline() const {
  if (!pending_ || pending_->now != transaction::stage::queued) return std::nullopt;
  return deadline_;
}

bool rigctl_session::keying_on_line() const {
  return pending_ && request().what == command::set_ptt && request().transmit &&
         pending_->now == transaction::stage::on_line;
}

// What a PTT set did, for the guard of the transmitter: a set that keys counts as keying the
// radio once it has gone out, unless the radio refused it, since its answer may only be late.
void rigctl_session::note_ptt(transaction::stage outcome, clock::time_point now) {
  if (context_.transmit == nullptr || request().what != command::set_ptt) return;
  using stage = transaction::stage;
  const std::string& client = context_.peer;
  if (!request().transmit) {
    if (outcome == stage::carried_out) context_.transmit->unkeyed(client);
    return;
  }
  switch (outcome) {
    case stage::carried_out:
      context_.transmit->keyed(client, true, now);
      break;
    case stage::on_line:
    case stage::timed_out:
      context_.transmit->keyed(client, false, now);
      break;
    case stage::lost:
      // Lost with the line, it may have keyed the radio: the returning line is unkeyed. Lost
      // on a line that is up, it never left.
      if (rig_.line_up()) {
        context_.transmit->not_keyed(client);
      } else {
        context_.transmit->keyed(client, false, now);
      }
      break;
    default:  // refused, or still waiting for its turn
      context_.transmit->not_keyed(client);
      break;
  }
}

std::string rigctl_session::finish(int code) {
  if (pending_) note_ptt(pending_->now, now_);
  turns_.release(std::exchange(pending_, nullptr));
  waiting_ = false;
  return rigctl::format_status(request(), code);
}

std::optional<std::string> rigctl_session::advance(clock::time_point now) {
  now_ = now;
  for (;;) {
    if (!rig_.line_up()) return finish(status::io_error);
    if (pending_) {
      if (!pending_->finished()) {
        if (pending_->now == transaction::stage::queued && now >= deadline_) {
          return finish(status::timeout);
        }
        return std::nullopt;
      }
      const std::shared_ptr<transaction> done = std::exchange(pending_, nullptr);
      turns_.release(done);
      note_ptt(done->now, now);
      switch (done->now) {
        case transaction::stage::answered:
          for (const std::string& word : asked_) {
            // Asked and not answered: the radio does not give what the request reads.
            if (std::find(done->refreshed.begin(), done->refreshed.end(), word) ==
                done->refreshed.end()) {
              return finish(status::protocol_error);
            }
          }
          job_.answered(asked_);
          break;
        case transaction::stage::carried_out:
          job_.carried_out();
          break;
        case transaction::stage::refused:
          return finish(status::rejected);
        case transaction::stage::timed_out:
          return finish(status::timeout);
        default:
          return finish(status::io_error);
      }
    }
    rigctl_step next = plan();
    if (next.answer) {
      waiting_ = false;
      return next.answer;
    }
    if (next.commands.empty()) {
      pending_ = turns_.ask(asked_);
    } else {
      pending_ = turns_.set(std::move(next.commands), std::move(next.words),
                            std::move(next.confirm), this);
      if (context_.transmit != nullptr && request().what == command::set_ptt &&
          request().transmit) {
        context_.transmit->keying(context_.peer);
      }
    }
    deadline_ = now + turn_wait;
    // A query joined may already be answered; otherwise the turns move it on.
    if (!pending_->finished()) return std::nullopt;
  }
}

// The request's row says what it does next. A handler that neither answers nor sets has found
// words missing, and they are asked for; one that has found none missing either has met a
// stored reply that does not read as it should.
rigctl_step rigctl_session::plan() {
  rigctl_step next = request().row->handler(job_);
  std::vector<std::string> missing = job_.take_missing();
  if (!next.answer && next.commands.empty()) {
    if (missing.empty()) {
      next.answer = finish(status::protocol_error);
    } else {
      asked_ = std::move(missing);
    }
  }
  return next;
}

}  // namespace k2term
