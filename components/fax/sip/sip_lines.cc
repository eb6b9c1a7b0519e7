/*
 * Turns an account spec into device rows, and a row back into a working line. The row's options
 * carry the spec, so OpenSipLine parses the same account again and arrives at the same key, under
 * which a live agent is found. The registries hold weak pointers only: the open lines own the
 * agents, and the agents' holders own the media loop. One mutex guards both registries, a second
 * one the notice sink.
 */
#include "sip_lines.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "sip_line.h"

namespace telquin::fax::sip {
namespace {

std::mutex registry_mutex;

std::mutex notice_mutex;
std::function<void(const std::string&)>& NoticeSink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

// The media thread lives while any SIP line does.
std::shared_ptr<MediaLoop> SharedLoop() {
  static std::weak_ptr<MediaLoop> shared;
  auto loop = shared.lock();
  if (!loop) {
    loop = std::make_shared<MediaLoop>();
    shared = loop;
  }
  return loop;
}

// An agent with the media thread it needs; the agent goes first.
struct AgentHolder {
  // Members are destroyed in reverse order, so loop must stay declared before agent, which is
  // built on it.
  std::shared_ptr<MediaLoop> loop;
  std::shared_ptr<SipAgent> agent;
};

std::map<std::string, std::weak_ptr<AgentHolder>>& Agents() {
  static std::map<std::string, std::weak_ptr<AgentHolder>> agents;
  return agents;
}

}  // namespace

void SetSipNoticeSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(notice_mutex);
  NoticeSink() = std::move(sink);
}

void SipNotice(const std::string& text) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(notice_mutex);
    // Copied under the lock and called outside it, so a sink may itself call SipNotice or
    // SetSipNoticeSink without deadlock.
    sink = NoticeSink();
  }
  if (sink)
    sink(text);
  else
    std::fprintf(stderr, "TelquinSrv: %s\n", text.c_str());
}

std::vector<Device> SipDevices(const std::string& spec) {
  SipAccountSpec parsed = ParseSipAccount(spec);
  std::string options = spec;
  // The password file is read when the account is added, never again.
  size_t at = options.find(";password_file=");
  if (at != std::string::npos) {
    // Searching from at + 1 skips the item's own leading semicolon: "x;password_file=f;y" becomes
    // "x;y".
    size_t end = options.find(';', at + 1);
    options.erase(at, end == std::string::npos ? std::string::npos : end - at);
  }
  std::vector<Device> devices;
  for (int channel = 0; channel < parsed.channels; ++channel) {
    Device device;
    device.kind = kSipKind;
    device.path = SipAccountKey(parsed) + "#" + std::to_string(channel + 1);
    device.name = "SIP " + parsed.account.user + "@" + parsed.account.registrar_host +
                  (channel > 0 ? " " + std::to_string(channel + 1) : "");
    device.options = options;
    devices.push_back(device);
  }
  return devices;
}

std::unique_ptr<lines::Line> OpenSipLine(const Device& device, const std::string& secrets_folder,
                                         SipAgent::Log log) {
  std::lock_guard lock(registry_mutex);
  auto& agents = Agents();
  SipAccountSpec spec = ParseSipAccount(device.options);
  const std::string key = SipAccountKey(spec);
  auto holder = agents[key].lock();
  if (!holder) {
    spec.account.password = LoadSipPassword(secrets_folder, key);
    holder = std::make_shared<AgentHolder>();
    holder->loop = SharedLoop();
    holder->agent = std::make_shared<SipAgent>(spec.account, *holder->loop, std::move(log));
    // Stored only once the agent exists: if loading the password or building the agent throws, the
    // entry stays empty and the next open tries again.
    agents[key] = holder;
  }
  // Every channel answers: a call in takes whichever line is free.
  auto agent = holder->agent;
  return std::make_unique<SipLine>(std::move(agent), device.name, true, std::move(holder));
}

}  // namespace telquin::fax::sip
