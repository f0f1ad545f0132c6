// COMM: opening and closing the port (8250, 8259, vectors), the receive
// interrupt and the timer tick that counts the byte timeouts down.
#include <cstdio>

#include "comm/COMM.h"

namespace tav {

const COMMSET model[NPORTS] = {
    {0x3F8, 4, 0, 0x0C, 0x20},  // COM1
    {0x2F8, 3, 0, 0x0B, 0x20},  // COM2
    {0x2E8, 5, 0, 0x0D, 0x20},  // COM3
    {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0},
};

Isr handler[2];
signed char comms = 1;
bool a2d_open = false;

void init_a2d() {
  if (comms & 1) portinit(com1handler, 0, 0);
  if (comms & 2) portinit(com2handler, 1, 1);
  if (comms & 4) portinit(com3handler, 2, 2);
  timer_init();
  // The vectors, mask and UART must go back however the program ends;
  // after an orderly close the hook finds nothing to do.
  a2d_open = true;
  atexit([] {
    if (a2d_open) close_a2d();
  });
}

void close_a2d() {
  a2d_open = false;
  if (comms & 1) port_reset(0);
  if (comms & 2) port_reset(1);
  if (comms & 4) port_reset(2);
  timer_reset();
}

int portinit(Isr handler, int commport, int unit) {
  COMMTABLE* p = &port[commport];
  p->baud[0] = 1200;
  p->lcr[0] = 0x07;  // 8 data bits, 2 stop bits, no parity
  p->mcr[0] = 0x0F;  // DTR, RTS, OUT1, OUT2
  p->ier[0] = 0x01;  // received data only
  p->lsr[0] = 0;
  p->rsize = RXSIZE;
  p->rbob = RXBUFF;
  p->rmask = 0x01;
  p->rtime = 3;
  p->tmask = 0x20;
  p->ttime = 2;
  p->comm_isr[0] = handler;
  port_set(p, unit);
  return 0;
}

void port_set(COMMTABLE* port, int unit) {
  const COMMSET& m = model[unit];
  port->ubase = m.ubase;
  port->irq = m.irq;
  port->irqoff = m.irqoff;
  port->ivect = m.ivect;
  port->ibase = m.ibase;
  port_rflush(port);
  get8250(port, 1);
  port->comm_isr[1] = getvect(port->ivect);
  setvect(port->ivect, port->comm_isr[0]);
  set8250(port, 0);
  set8259(port);
}

void port_reset(int commport) {
  COMMTABLE* p = &port[commport];
  reset8259(p);
  setvect(p->ivect, p->comm_isr[1]);
  set8250(p, 1);
}

void get8250(COMMTABLE* port, int num) {
  const uint16_t b = port->ubase;
  port->ier[num] = inportb(uint16_t(b + 1));
  port->lcr[num] = inportb(uint16_t(b + 3));
  port->mcr[num] = inportb(uint16_t(b + 4));
  outportb(uint16_t(b + 3), LCR_DLAB);
  const uint16_t low = inportb(b);
  const uint16_t high = inportb(uint16_t(b + 1));
  outportb(uint16_t(b + 3), uint8_t(port->lcr[num]));
  uint16_t divisor = uint16_t(high * 256 + low);
  if (divisor == 0) {
    printf("\n\nCannot set baud rate on serial port COM%d.\n", comms);
    printf("The COM%d port may be damaged. Trying to use it anyway:\n\n", comms);
    fflush(stdout);
    divisor = 96;
  }
  port->baud[num] = uint16_t(115200UL / divisor);
}

void set8250(COMMTABLE* port, int num) {
  const uint16_t b = port->ubase;
  outportb(uint16_t(b + 1), 0);
  const uint16_t divisor = uint16_t(115200UL / port->baud[num]);
  outportb(uint16_t(b + 3), LCR_DLAB);
  outportb(b, uint8_t(divisor & 0xFF));
  outportb(uint16_t(b + 1), uint8_t(divisor >> 8));
  outportb(uint16_t(b + 3), uint8_t(port->lcr[num]));
  outportb(uint16_t(b + 4), uint8_t(port->mcr[num]));
  (void)inportb(b);  // drop a byte left pending
  outportb(uint16_t(b + 1), uint8_t(port->ier[num]));
}

void set8259(COMMTABLE* port) {
  const uint8_t prev = inportb(uint16_t(port->ibase + 1));
  const uint8_t bit = uint8_t(1 << port->irq);
  port->irqoff = prev & bit;
  outportb(uint16_t(port->ibase + 1), uint8_t(prev & ~bit));
}

void reset8259(COMMTABLE* port) {
  if (port->irqoff != 0)
    outportb(uint16_t(port->ibase + 1), uint8_t(inportb(uint16_t(port->ibase + 1)) | (1 << port->irq)));
}

// One received byte per interrupt. Interrupts go back on as soon as the
// byte is stored, so the tick is not held up; the 8259 keeps this line
// blocked until the end of interrupt.
void comm_handler(int num) {
  COMMTABLE* p = &port[num];
  const uint8_t byte = inportb(p->ubase);
  p->rbob[p->rhead] = byte;
  p->rhead = int16_t(p->rhead + 1);
  enable();
  p->rhead = int16_t(p->rhead & (p->rsize - 1));
  if (p->rhead == p->rtail)
    p->rtail = int16_t((p->rtail + 1) & (p->rsize - 1));  // full: the oldest byte goes
  else
    p->rcount = int16_t(p->rcount + 1);
  outportb(p->ibase, 0x20);
}

void com1handler() { comm_handler(0); }
void com2handler() { comm_handler(1); }
void com3handler() { comm_handler(2); }

void timer_init() {
  handler[0] = timeint;
  handler[1] = getvect(0x1C);
  setvect(0x1C, handler[0]);
}

void timer_reset() { setvect(0x1C, handler[1]); }

void timeint() {
  if (ticks[0] != 0) ticks[0] = int16_t(ticks[0] - 1);
  if (ticks[1] != 0) ticks[1] = int16_t(ticks[1] - 1);
}

}  // namespace tav
