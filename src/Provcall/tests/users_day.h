/* A user's day with the C interface, written in C against Provcall's header alone. The checks
 * that need an independent reference (OpenSSL's SM2) come from the test harness through the
 * functions below; the program itself knows only the Tspi functions. */
#ifndef PROVCALL_TESTS_USERS_DAY_H
#define PROVCALL_TESTS_USERS_DAY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* OpenSSL's verdict on an SM2 signature r || s of `message` under the user ID `id`, by the public
 * key 04 || X || Y: 1 when it verifies. */
int users_day_verify_message(const uint8_t* pub, size_t pubSize, const uint8_t* id, size_t idSize,
                             const uint8_t* message, size_t messageSize, const uint8_t* sig, size_t sigSize);
/* The same for a signature of the 32-byte digest `e` itself. */
int users_day_verify_digest(const uint8_t* pub, size_t pubSize, const uint8_t* e, const uint8_t* sig, size_t sigSize);
/* OpenSSL's SM3 of `data` into `out` (32 bytes). */
void users_day_sm3(const uint8_t* data, size_t size, uint8_t out[32]);

/* The day itself: 0 when every step did what it should, else the number of the failed step. Each
 * step prints one line. */
int users_day(void);

#ifdef __cplusplus
}
#endif

#endif
