#include "devices/midi/reconnecting_connection.h"

#include <algorithm>

namespace dev {

ReconnectingConnection::ReconnectingConnection(std::unique_ptr<MidiConnection> inner,
                                               StatusHandler status)
    : inner_(std::move(inner)), status_(std::move(status)) {
  inner_->SetInputHandler([this](const uint8_t* bytes, size_t count) { Deliver(bytes, count); });
  inner_->SetLossHandler([this] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      loss_noted_ = true;
    }
    cv_.notify_all();
  });
  // Whether the connection begins lost is decided here, once the loss
  // handler is in place, and not when the thread first looks: a peer that
  // leaves before the thread runs (a loaded machine, the interface still
  // being installed) is a loss to report like any later one. Only an
  // automatic choice still searching begins lost; a real connection found
  // lost already counts as lost since it was wrapped.
  std::lock_guard<std::mutex> lock(mutex_);
  bool lost = inner_->Lost();
  begins_searching_ = lost && inner_->PlugsIntoNothing();
  loss_noted_ = lost && !begins_searching_;
}

bool ReconnectingConnection::Open(std::string*) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A connection to nothing needs no thread, unless it is one still
  // looking for something to plug into.
  if (thread_.joinable() || (inner_->PlugsIntoNothing() && !inner_->Lost())) return true;
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void ReconnectingConnection::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  inner_->Close();
}

void ReconnectingConnection::Report(bool connected) {
  if (status_) status_(connected);
}

void ReconnectingConnection::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  bool lost = begins_searching_;  // not reported lost: it never was there
  auto retry = kFirstRetry;
  while (!stopping_) {
    if (!lost) {
      auto look = inner_->PresenceCheckInterval();
      auto woken = [&] { return stopping_ || loss_noted_; };
      if (look.count() > 0) {
        cv_.wait_for(lock, look, woken);
      } else {
        cv_.wait(lock, woken);
      }
      if (stopping_) break;
      loss_noted_ = false;
      lock.unlock();
      if (look.count() > 0) inner_->CheckPresence();
      bool gone = inner_->Lost();
      if (gone) Report(false);
      lock.lock();
      lost = gone;
      retry = kFirstRetry;
      continue;
    }
    // Lost: try again after a pause that grows up to a limit, so that a
    // peer that stays away costs next to nothing.
    if (cv_.wait_for(lock, retry, [&] { return stopping_; })) break;
    lock.unlock();
    std::string why;
    bool back = inner_->Reconnect(&why);
    if (back) Report(true);
    lock.lock();
    if (back) {
      lost = false;
      loss_noted_ = inner_->Lost();  // lost again at once: look again
    } else {
      retry = std::min<std::chrono::milliseconds>(retry * 2, kLongestRetry);
    }
  }
}

}  // namespace dev
