// The three transactions every exchange with the controller is made of.
#include "app/TAVC2_00.h"

namespace tav {

// Sends the request, then reads the reply until n bytes or the first gap
// longer than one receive timeout. Returns how many bytes came.
// `fresh`: nothing that arrived before the request had completely left can
// be its answer (the last byte of a reply one byte too long comes in while
// the next request goes out), so the ring is emptied once it has.
int Serial_Read_n_Bytes(COMMTABLE* comm, unsigned char* Buffer, int n, unsigned char trigger, bool fresh) {
  int Count = 0;
  if (port_putc(trigger, comm) == 1 && fresh && port_drain(comm) == 1) port_rflush(comm);
  while (Count < n) {
    if (port_getc(Buffer + Count, comm) == 0) break;
    Count++;
  }
  return Count;
}

// The one reply byte, or 0xFF when none came (a real 0xFF looks the same).
unsigned char Serial_Askfor_1_Byte(COMMTABLE* comm, unsigned char byte1) {
  unsigned char message;
  port_putc(byte1, comm);
  if (port_getc(&message, comm) == 1) return message;
  return 0xFF;
}

void Serial_Send_2_Bytes(COMMTABLE* comm, unsigned char byte1, unsigned char byte2) {
  port_putc(byte1, comm);
  port_putc(byte2, comm);
}

}  // namespace tav
