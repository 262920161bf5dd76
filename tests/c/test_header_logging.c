/* The public header compiles as strict C11 and its logging set-up links. */
#include "tamsio_api.h"

#include <stdio.h>

int main(void) {
  tamsio_log_init_c();
  printf("ok\n");
  return 0;
}
