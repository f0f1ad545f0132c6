#pragma once
// COMM: the serial port driver. Port records, byte input and output with
// tick-counted timeouts, the receive ring filled by the receive interrupt,
// and the set-up and tear-down of the 8250 and the 8259.
#include <cstdint>

#include "pc/platform.h"

namespace tav {

using pc::atexit;
using pc::disable;
using pc::enable;
using pc::getvect;
using pc::halt;
using pc::inportb;
using pc::outportb;
using pc::setvect;

using Isr = pc::Isr;  // an interrupt handler's address

// Hardware description of one serial port; the first five members of
// COMMTABLE are the same.
struct COMMSET {
  uint16_t ubase;   // UART base address
  int16_t irq;      // line on the 8259
  uint16_t irqoff;  // 0 here; in an open record the line's mask bit as found
  int16_t ivect;    // processor vector of the line
  uint16_t ibase;   // 8259 base address
};

// The state of one serial port. Register values in two slots: [0] what the
// driver programs, [1] what was found at open and is written back at close.
// The transmit ring and the packet fields keep the record's layout; this
// program's link uses plain bytes and never touches them.
struct COMMTABLE {
  uint16_t ubase;
  int16_t irq;
  uint16_t irqoff;
  int16_t ivect;
  uint16_t ibase;
  Isr comm_isr[2];
  uint16_t ier[2];
  uint16_t lcr[2];
  uint16_t mcr[2];
  uint16_t lsr[2];
  uint16_t msr[2];
  uint16_t baud[2];

  uint16_t rseg;
  uint8_t* rbob;
  volatile int16_t rtail;   // written by the reader (and by the handler on a full ring)
  volatile int16_t rhead;   // written by the receive handler
  int16_t rsize;
  volatile int16_t rcount;  // both sides
  uint16_t rmask;
  int16_t rtime;

  uint16_t tseg;
  uint8_t* tbob;
  int16_t ttail;
  int16_t thead;
  int16_t tsize;
  int16_t tcount;
  uint16_t tmask;
  int16_t ttime;

  uint8_t preamble;
  int16_t pream_cnt;
  uint8_t start, group, unit;
  uint16_t rx_state;
  uint8_t rx_cnt, rx_grp, rx_unit, rx_cmd, rx_sernum, rx_chk;
  uint16_t tx_state;
  uint8_t tx_cnt, tx_grp, tx_unit, tx_cmd, tx_sernum, tx_chk;
};

inline constexpr int RXSIZE = 2048;
inline constexpr uint16_t LSR_TEMT = 0x40;  // transmitter empty: the last bit has left
inline constexpr uint8_t LCR_DLAB = 0x80;   // the divisor latch in place of the data and IER
inline constexpr int NPORTS = 8;

extern COMMTABLE port[NPORTS];      // entry k is COM(k+1)
extern const COMMSET model[NPORTS];  // COM1-COM3; the rest have no hardware
extern uint8_t RXBUFF[RXSIZE];       // the one receive ring's storage
extern volatile int16_t ticks[5];    // [0] receive wait, [1] transmit wait
extern Isr handler[2];               // vector 0x1C: [0] timeint, [1] as found
extern signed char comms;            // selected port as a bit mask: 1 COM1, 2 COM2, 4 COM3
extern bool a2d_open;                // between init_a2d and close_a2d

// Byte I/O.
int port_getc(uint8_t* c, COMMTABLE* port);
int port_putc(uint8_t c, COMMTABLE* port);
int port_drain(COMMTABLE* port);
int port_get(uint8_t* buffer, int num, COMMTABLE* port);
int port_getn(COMMTABLE* port);
void port_rflush(COMMTABLE* port);
uint16_t getLSR(COMMTABLE* port, int num);
uint16_t getMSR(COMMTABLE* port, int num);
void setMSR(COMMTABLE* port);
void rts(int flag, COMMTABLE* comm);

// Open and close, interrupt routines.
void init_a2d();
void close_a2d();
int portinit(Isr handler, int commport, int unit);
void port_set(COMMTABLE* port, int unit);
void port_reset(int commport);
void get8250(COMMTABLE* port, int num);
void set8250(COMMTABLE* port, int num);
void set8259(COMMTABLE* port);
void reset8259(COMMTABLE* port);
void timer_init();
void timer_reset();
void comm_handler(int num);
void com1handler();
void com2handler();
void com3handler();
void timeint();

}  // namespace tav
