// COMM: byte input and output with timeouts, and the receive ring's reader.
#include "comm/COMM.h"

namespace tav {

COMMTABLE port[NPORTS];
uint8_t RXBUFF[RXSIZE];
volatile int16_t ticks[5];

// Takes one received byte, waiting up to rtime ticks for it.
int port_getc(uint8_t* c, COMMTABLE* port) {
  ticks[0] = port->rtime;
  while (ticks[0] != 0) {
    if (port->rcount != 0) {
      // The handler moves rtail itself when the ring is full; keep it out
      // until the take is complete so rcount stays true.
      disable();
      *c = port->rbob[port->rtail];
      port->rtail = int16_t((port->rtail + 1) & (port->rsize - 1));
      port->rcount = int16_t(port->rcount - 1);
      enable();
      return 1;
    }
    halt();
  }
  return 0;
}

// Hands one byte to the UART once its holding register is free, waiting up
// to ttime ticks; a byte not taken in time is dropped.
int port_putc(uint8_t c, COMMTABLE* port) {
  ticks[1] = port->ttime;
  while (ticks[1] != 0) {
    if (getLSR(port, 0) & port->tmask) {
      outportb(port->ubase, c);
      return 1;
    }
    halt();
  }
  return 0;
}

// Waits, up to ttime ticks, until the last byte handed to the UART has
// completely left it (transmitter empty). 1 when it has, 0 on timeout.
int port_drain(COMMTABLE* port) {
  ticks[1] = port->ttime;
  while (ticks[1] != 0) {
    if (getLSR(port, 0) & LSR_TEMT) return 1;
    halt();
  }
  return 0;
}

int port_get(uint8_t* buffer, int num, COMMTABLE* port) {
  for (int i = 0; i < num; i++)
    if (port_getc(buffer + i, port) == 0) return 0;
  return 1;
}

int port_getn(COMMTABLE* port) { return port->rcount; }

void port_rflush(COMMTABLE* port) {
  disable();  // a byte stored halfway through would leave head, tail and count apart
  port->rcount = 0;
  port->rtail = 0;
  port->rhead = 0;
  enable();
}

uint16_t getLSR(COMMTABLE* port, int num) {
  uint16_t v = inportb(uint16_t(port->ubase + 5));
  port->lsr[num] = v;
  return v;
}

uint16_t getMSR(COMMTABLE* port, int num) {
  uint16_t v = inportb(uint16_t(port->ubase + 6));
  port->msr[num] = v;
  return v;
}

void setMSR(COMMTABLE* port) { outportb(uint16_t(port->ubase + 6), 0); }

// DTR and OUT2 stay on; RTS follows the flag.
void rts(int flag, COMMTABLE* comm) { outportb(uint16_t(comm->ubase + 4), flag == 1 ? 0x0B : 0x09); }

}  // namespace tav
