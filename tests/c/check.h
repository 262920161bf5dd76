/* The C test programs' one assertion: a failed check is reported with its
 * place and counted; main returns non-zero when any failed. */
#ifndef TAMSIO_TESTS_C_CHECK_H
#define TAMSIO_TESTS_C_CHECK_H

#include <stdio.h>

static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

#endif /* TAMSIO_TESTS_C_CHECK_H */
