#include "host/rfc2217_line.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

namespace host {

namespace {

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The options each side may have on: binary both ways, no go-aheads, and
// ours the COM-PORT-OPTION (the server is the one with the port).
bool we_do(uint8_t opt) {
  return opt == Rfc2217Line::kBinary || opt == Rfc2217Line::kSga || opt == Rfc2217Line::kComPort;
}
bool he_may(uint8_t opt) { return opt == Rfc2217Line::kBinary || opt == Rfc2217Line::kSga; }

uint8_t parity_code(char p) {
  switch (p) {
    case 'O': return 2;
    case 'E': return 3;
    case 'M': return 4;
    case 'S': return 5;
    default: return 1;
  }
}

uint8_t stop_code(int half_bits) { return half_bits == 4 ? 2 : half_bits == 3 ? 3 : 1; }

}  // namespace

Rfc2217Line::Rfc2217Line(std::string host, std::string port, int com, Report report)
    : tcp_(std::move(host), std::move(port), com, "rfc2217"), com_(com), report_(std::move(report)) {
  if (!report_)
    report_ = [](const std::string& text) {
      std::fprintf(stderr, "%s\n", text.c_str());
      std::fflush(stderr);
    };
  tcp_.attach(this);
  tcp_.on_connected([this] { connected(); });
}

Rfc2217Line::~Rfc2217Line() { close(); }

bool Rfc2217Line::open(int64_t now, std::string* error) {
  last_now_ = now;
  if (!tcp_.open(now, error)) return false;
  await([&] { return opts_[kComPort].us != Q::WantYes; });
  if (opts_[kComPort].us == Q::WantYes)
    refused("the serial server " + server() +
            " does not answer the telnet COM-PORT-OPTION (RFC 2217), so the line settings do not reach "
            "its port. If it is a raw TCP port, wire " + port_name(com_) + " as tcp:" + server() + ".");
  return true;
}

void Rfc2217Line::close() {
  tcp_.close();
  if (!held_.empty()) {
    std::string text;
    text.swap(held_);
    report_(text);
  }
}

pollfd Rfc2217Line::poll_request() {
  running_ = true;  // asked at a wait: the terminal has been taken by now
  return tcp_.poll_request();
}

void Rfc2217Line::service(int64_t now, short revents) {
  last_now_ = now;
  tcp_.service(now, revents);
}

// Only at the start, before the first wait: the program has not drawn yet,
// so a refusal can still go out on stderr.
template <class Done>
void Rfc2217Line::await(Done done) {
  if (running_) return;
  const int64_t give_up = monotonic_ns() + kAnswerNs;
  while (!done() && tcp_.is_up()) {
    const int64_t left = give_up - monotonic_ns();
    if (left <= 0) return;
    pollfd p = tcp_.poll_request();
    int r = ::poll(&p, 1, int((left + 999999) / 1000000));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    tcp_.service(last_now_, p.revents);
  }
}

void Rfc2217Line::refused(const std::string& why) {
  if (reported_) return;
  reported_ = true;
  std::string text = line_message(com_, why);
  if (running_)
    held_ = text;
  else
    report_(text);
}

// ---------------------------------------------------------------- negotiation

void Rfc2217Line::connected() {
  // A new session: the server has forgotten everything of the last one.
  opts_ = {};
  for (Asked& a : asked_) a.waiting = 0;
  modem_known_ = false;
  in_ = In::Data;
  sub_n_ = 0;
  for (uint8_t opt : {kBinary, kSga}) {
    opts_[opt].us = opts_[opt].him = Q::WantYes;
    send_telnet({IAC, WILL, opt, IAC, DO, opt});
  }
  opts_[kComPort].us = Q::WantYes;
  send_telnet({IAC, WILL, kComPort});
}

void Rfc2217Line::command(uint8_t verb, uint8_t opt) {
  Option& o = opts_[opt];
  switch (verb) {
    case DO:
      if (!we_do(opt)) {
        send_telnet({IAC, WONT, opt});
      } else if (o.us != Q::Yes) {
        if (o.us == Q::No) send_telnet({IAC, WILL, opt});
        o.us = Q::Yes;
        if (opt == kComPort) agreed();
      }
      break;
    case DONT:
      if (o.us == Q::Yes) send_telnet({IAC, WONT, opt});
      if (opt == kComPort && o.us != Q::No)
        refused("the serial server " + server() +
                " refuses the telnet COM-PORT-OPTION (RFC 2217): its port keeps its own speed and format. "
                "Turn RFC 2217 on there (ser2net: accepter telnet(rfc2217),tcp,PORT).");
      o.us = Q::No;
      break;
    case WONT:
      if (o.him == Q::Yes) send_telnet({IAC, DONT, opt});
      o.him = Q::No;
      break;
    case WILL:
      if (!he_may(opt)) {
        send_telnet({IAC, DONT, opt});
      } else if (o.him != Q::Yes) {
        if (o.him == Q::No) send_telnet({IAC, DO, opt});
        o.him = Q::Yes;
      }
      break;
  }
}

// The server agreed: what the UART has programmed goes over now.
void Rfc2217Line::agreed() {
  const uint8_t none = kNoFlowControl;
  send_setting(SET_CONTROL, &none, 1);
  if (have_format_) send_format();
  if (have_modem_) send_modem();
}

void Rfc2217Line::send_setting(uint8_t cmd, const uint8_t* value, size_t n) {
  uint8_t buf[4 + 2 * 4 + 2];
  size_t k = 0;
  buf[k++] = IAC;
  buf[k++] = SB;
  buf[k++] = kComPort;
  buf[k++] = cmd;
  for (size_t i = 0; i < n; ++i) {
    buf[k++] = value[i];
    if (value[i] == IAC) buf[k++] = IAC;
  }
  buf[k++] = IAC;
  buf[k++] = SE;
  tcp_.send_bytes(buf, k, last_now_);
}

void Rfc2217Line::send_telnet(std::initializer_list<uint8_t> bytes) {
  tcp_.send_bytes(bytes.begin(), bytes.size(), last_now_);
}

void Rfc2217Line::send_format() {
  const uint32_t baud = format_.bit_rate();
  const uint8_t b[4] = {uint8_t(baud >> 24), uint8_t(baud >> 16), uint8_t(baud >> 8), uint8_t(baud)};
  const uint8_t size = uint8_t(format_.data_bits());
  const uint8_t parity = parity_code(format_.parity_char());
  const uint8_t stop = stop_code(format_.stop_half_bits());
  send_setting(SET_BAUDRATE, b, 4);
  send_setting(SET_DATASIZE, &size, 1);
  send_setting(SET_PARITY, &parity, 1);
  send_setting(SET_STOPSIZE, &stop, 1);
  const uint32_t values[] = {baud, size, parity, stop};
  for (int i = kBaud; i <= kStopSize; ++i) {
    asked_[size_t(i)].value = values[i];
    ++asked_[size_t(i)].waiting;
  }
}

void Rfc2217Line::send_modem() {
  const uint8_t dtr = dtr_ ? kDtrOn : kDtrOff;
  const uint8_t rts = rts_ ? kRtsOn : kRtsOff;
  send_setting(SET_CONTROL, &dtr, 1);
  send_setting(SET_CONTROL, &rts, 1);
  asked_[kDtr].value = dtr;
  ++asked_[kDtr].waiting;
  asked_[kRts].value = rts;
  ++asked_[kRts].waiting;
}

// ---------------------------------------------------------------- the UART's side

void Rfc2217Line::set_format(const pc::LineFormat& f) {
  format_ = f;
  have_format_ = true;
  if (!settings_travel()) return;
  send_format();
  await([&] {
    for (int i = kBaud; i <= kStopSize; ++i)
      if (asked_[size_t(i)].waiting) return false;
    return true;
  });
}

void Rfc2217Line::set_modem(bool dtr, bool rts) {
  dtr_ = dtr;
  rts_ = rts;
  have_modem_ = true;
  // Not waited for: a server whose port has no modem lines (a pty) may
  // never answer these.
  if (settings_travel()) send_modem();
}

uint8_t Rfc2217Line::modem_inputs() {
  if (!tcp_.is_up()) return 0;
  // Until the server tells, a connection stands for a cable with something
  // at the far end, as on tcp:.
  return modem_known_ ? uint8_t(modem_ & 0xF0) : tcp_.modem_inputs();
}

void Rfc2217Line::send(uint8_t byte, int64_t now, int64_t) {
  last_now_ = now;
  const uint8_t twice[2] = {IAC, IAC};
  tcp_.send_bytes(byte == IAC ? twice : &byte, byte == IAC ? 2 : 1, now);
}

// ---------------------------------------------------------------- the server's side

void Rfc2217Line::line_received(const uint8_t* data, size_t n, int64_t at) {
  uint8_t out[512];
  size_t k = 0;
  auto flush = [&] {
    deliver(out, k, at);
    k = 0;
  };
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = data[i];
    switch (in_) {
      case In::Data:
        if (c == IAC) {
          in_ = In::Iac;
        } else {
          out[k++] = c;
          if (k == sizeof out) flush();
        }
        break;
      case In::Iac:
        in_ = In::Data;
        if (c == IAC) {
          out[k++] = c;
          if (k == sizeof out) flush();
        } else if (c == WILL || c == WONT || c == DO || c == DONT) {
          verb_ = c;
          in_ = In::Verb;
        } else if (c == SB) {
          sub_n_ = 0;
          sub_overflow_ = false;
          in_ = In::Sub;
        }  // other commands (NOP, GA, ...) carry nothing for us
        break;
      case In::Verb:
        in_ = In::Data;
        flush();  // bytes before a command were there before its effect
        command(verb_, c);
        break;
      case In::Sub:
      case In::SubIac:
        if (in_ == In::Sub && c == IAC) {
          in_ = In::SubIac;
          break;
        }
        if (in_ == In::SubIac && c == SE) {
          in_ = In::Data;
          flush();
          if (!sub_overflow_) subnegotiation();
          break;
        }
        in_ = In::Sub;  // IAC IAC inside is one 0xFF
        if (sub_n_ < sizeof sub_) sub_[sub_n_++] = c;
        else sub_overflow_ = true;
        break;
    }
  }
  flush();
}

void Rfc2217Line::subnegotiation() {
  if (sub_n_ < 2 || sub_[0] != kComPort || sub_[1] <= kServerReply) return;
  const uint8_t cmd = uint8_t(sub_[1] - kServerReply);
  const uint8_t* v = sub_ + 2;
  const size_t n = sub_n_ - 2;
  switch (cmd) {
    case SET_BAUDRATE:
      if (n == 4) answered(kBaud, uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3]);
      break;
    case SET_DATASIZE:
      if (n == 1) answered(kDataSize, v[0]);
      break;
    case SET_PARITY:
      if (n == 1) answered(kParity, v[0]);
      break;
    case SET_STOPSIZE:
      if (n == 1) answered(kStopSize, v[0]);
      break;
    case SET_CONTROL:
      if (n == 1 && (v[0] == kDtrOn || v[0] == kDtrOff)) answered(kDtr, v[0]);
      if (n == 1 && (v[0] == kRtsOn || v[0] == kRtsOff)) answered(kRts, v[0]);
      break;
    case NOTIFY_MODEMSTATE:
      if (n == 1) {
        modem_ = v[0];
        modem_known_ = true;
      }
      break;
    default:
      break;  // line state, flow suspend/resume, masks, purge: nothing to do
  }
}

void Rfc2217Line::answered(Item item, uint32_t value) {
  Asked& a = asked_[item];
  if (a.waiting == 0) return;  // not ours to judge
  // Only the answer to the latest request says what is in force now.
  if (--a.waiting > 0 || value == a.value) return;
  refused("the serial server " + server() + " was asked for " + item_text(item, a.value) + " and set " +
          item_text(item, value) + " instead, so bytes may be misread. Check what its port can do.");
}

std::string Rfc2217Line::item_text(Item item, uint32_t v) {
  switch (item) {
    case kBaud:
      return std::to_string(v) + " bit/s";
    case kDataSize:
      return std::to_string(v) + " data bits";
    case kParity: {
      static const char* const names[] = {"?", "no", "odd", "even", "mark", "space"};
      return std::string(v < 6 ? names[v] : "?") + " parity";
    }
    case kStopSize:
      return v == 3 ? "1.5 stop bits" : v == 2 ? "2 stop bits" : v == 1 ? "1 stop bit" : "? stop bits";
    case kDtr:
      return v == kDtrOn ? "DTR on" : "DTR off";
    case kRts:
      return v == kRtsOn ? "RTS on" : "RTS off";
    case kItems:
      break;
  }
  return "?";
}

}  // namespace host
