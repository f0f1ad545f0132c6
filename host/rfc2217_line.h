#pragma once
// A serial device server that takes the line settings: telnet with the
// COM-PORT-OPTION (RFC 2217), as ser2net's telnet(rfc2217) accepter and
// most device servers speak it. The connection and its reconnects are the
// tcp: line's; on top of it every connection is negotiated afresh (binary
// both ways, suppress-go-ahead, COM-PORT-OPTION), and once the server agrees,
// the UART's speed, data bits, parity and stop bits and its DTR and RTS are
// sent as they are programmed, with flow control off (the 8250 has none).
// Data bytes 0xFF travel doubled, as telnet wants.
//
// The server answers every setting with the value it put in force. An
// answer other than what was asked, or a server that will not do the
// option, is a refusal: the bytes still pass (the far port keeps its own
// settings, as with tcp:), and it is reported once. Before the program
// first waits (the terminal is not taken yet) the report goes out at once,
// and the start waits briefly for the answers so that it can; later the
// screen shows what the link does and the report is given at close, when
// the terminal is the user's again.
#include <array>
#include <functional>

#include "host/tcp_line.h"

namespace host {

class Rfc2217Line final : public pc::SerialLine, private pc::SerialLine::Receiver {
 public:
  // How long the start waits for the server's answers (at open and for
  // the first settings); a server that says nothing by then is not waited for.
  static constexpr int64_t kAnswerNs = 2000000000;

  using Report = std::function<void(const std::string&)>;
  // `report` gets the one refusal message; by default it goes to stderr.
  Rfc2217Line(std::string host, std::string port, int com, Report report = {});
  ~Rfc2217Line() override;
  Rfc2217Line(const Rfc2217Line&) = delete;
  Rfc2217Line& operator=(const Rfc2217Line&) = delete;

  bool open(int64_t now, std::string* error) override;
  void close() override;
  void set_format(const pc::LineFormat& f) override;
  void set_modem(bool dtr, bool rts) override;
  uint8_t modem_inputs() override;
  void send(uint8_t byte, int64_t now, int64_t done) override;
  int64_t next_deadline() override { return tcp_.next_deadline(); }
  pollfd poll_request() override;
  void service(int64_t now, short revents) override;
  bool is_up() const override { return tcp_.is_up(); }
  std::string describe() const override { return tcp_.describe(); }

  // The server has agreed to the COM-PORT-OPTION on this connection.
  bool settings_travel() const { return opts_[kComPort].us == Q::Yes; }

  // Telnet and RFC 2217 codes.
  enum : uint8_t { SE = 240, SB = 250, WILL = 251, WONT = 252, DO = 253, DONT = 254, IAC = 255 };
  enum : uint8_t { kBinary = 0, kSga = 3, kComPort = 44 };
  enum : uint8_t {
    SET_BAUDRATE = 1, SET_DATASIZE = 2, SET_PARITY = 3, SET_STOPSIZE = 4, SET_CONTROL = 5,
    NOTIFY_MODEMSTATE = 7, kServerReply = 100,
  };
  enum : uint8_t { kNoFlowControl = 1, kDtrOn = 8, kDtrOff = 9, kRtsOn = 11, kRtsOff = 12 };

 private:
  // RFC 1143's states, less the ones for switching an option off (never done).
  enum class Q : uint8_t { No, WantYes, Yes };
  struct Option {
    Q us = Q::No, him = Q::No;
  };
  // The settings the server answers, each with what was last asked.
  enum Item { kBaud, kDataSize, kParity, kStopSize, kDtr, kRts, kItems };
  struct Asked {
    uint32_t value = 0;
    int waiting = 0;  // answers still to come
  };

  void line_received(const uint8_t* data, size_t n, int64_t at) override;
  void connected();
  void command(uint8_t verb, uint8_t option);
  void subnegotiation();
  void answered(Item item, uint32_t value);
  void agreed();
  void send_format();
  void send_modem();
  void send_setting(uint8_t cmd, const uint8_t* value, size_t n);
  void send_telnet(std::initializer_list<uint8_t> bytes);
  template <class Done>
  void await(Done done);
  void refused(const std::string& why);
  std::string server() const { return tcp_.host() + ":" + tcp_.port(); }
  static std::string item_text(Item item, uint32_t value);

  TcpLine tcp_;
  int com_;
  Report report_;
  bool running_ = false;  // the program has waited: the terminal may be taken
  bool reported_ = false;
  std::string held_;      // a refusal seen while running, given at close
  int64_t last_now_ = 0;

  std::array<Option, 256> opts_{};
  std::array<Asked, kItems> asked_{};
  bool have_format_ = false;
  pc::LineFormat format_{};
  bool have_modem_ = false;
  bool dtr_ = false, rts_ = false;
  bool modem_known_ = false;
  uint8_t modem_ = 0;

  // The telnet stream's reader.
  enum class In : uint8_t { Data, Iac, Verb, Sub, SubIac };
  In in_ = In::Data;
  uint8_t verb_ = 0;
  uint8_t sub_[64];
  size_t sub_n_ = 0;
  bool sub_overflow_ = false;
};

}  // namespace host
