/* Configure-time check of the keys in VEXMO_MANIFEST_PUBLIC_KEY, built for and run on the build
   machine, so that it works whichever slice is being built: it needs no library, only the C
   compiler. For each key given as an argument it prints one line: the key id (the first 8 bytes
   of the key's SHA-256, in hexadecimal) when the key is 44 characters of strict base64 holding the
   encoding of a point of the prime-order group of Ed25519, or "- " and what is wrong with it.

   The run time decodes and verifies with libsodium; this is only a check of the build setting,
   compared against libsodium by the configure tests. Nothing here is constant-time: a public key
   is public. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

enum { KEY_BYTES = 32, KEY_TEXT = 44, ID_BYTES = 8 };

/* --- Strict base64: 44 characters, one "=", the unused low bits of the last symbol zero. --- */

static int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

static int decode_key(const char* text, unsigned char key[KEY_BYTES]) {
  uint32_t bits = 0;
  int bit_count = 0;
  size_t out = 0;
  if (strlen(text) != KEY_TEXT || text[KEY_TEXT - 1] != '=') return 0;
  for (size_t i = 0; i < KEY_TEXT - 1; i++) {
    int value = symbol_value(text[i]);
    if (value < 0) return 0;
    bits = (bits << 6) | (uint32_t)value;
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      key[out++] = (unsigned char)(bits >> bit_count);
      bits &= (1u << bit_count) - 1;
    }
  }
  return out == KEY_BYTES && bits == 0;
}

/* --- SHA-256 of one short message (at most 55 bytes: one block). --- */

static const uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

static uint32_t rotate(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

static void sha256_short(const unsigned char* message, size_t size, unsigned char digest[32]) {
  uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  unsigned char block[64] = {0};
  uint32_t w[64];
  uint32_t v[8];
  memcpy(block, message, size);
  block[size] = 0x80;
  block[62] = (unsigned char)((size * 8) >> 8);
  block[63] = (unsigned char)(size * 8);
  for (int i = 0; i < 16; i++) {
    w[i] = (uint32_t)block[4 * i] << 24 | (uint32_t)block[4 * i + 1] << 16 |
           (uint32_t)block[4 * i + 2] << 8 | block[4 * i + 3];
  }
  for (int i = 16; i < 64; i++) {
    uint32_t s0 = rotate(w[i - 15], 7) ^ rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = rotate(w[i - 2], 17) ^ rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  memcpy(v, state, sizeof v);
  for (int i = 0; i < 64; i++) {
    uint32_t s1 = rotate(v[4], 6) ^ rotate(v[4], 11) ^ rotate(v[4], 25);
    uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
    uint32_t t1 = v[7] + s1 + choice + round_constants[i] + w[i];
    uint32_t s0 = rotate(v[0], 2) ^ rotate(v[0], 13) ^ rotate(v[0], 22);
    uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    memmove(v + 1, v, 7 * sizeof v[0]);
    v[4] += t1;
    v[0] = t1 + s0 + majority;
  }
  for (int i = 0; i < 8; i++) {
    state[i] += v[i];
    for (int j = 0; j < 4; j++) digest[4 * i + j] = (unsigned char)(state[i] >> (24 - 8 * j));
  }
}

/* --- Arithmetic modulo p = 2^255 - 19, in sixteen limbs of 16 bits (little-endian). --- */

typedef int64_t field[16];

static void carry(field a) {
  for (int i = 0; i < 16; i++) {
    int64_t c = a[i] >> 16;
    a[i] &= 0xffff;
    if (i < 15) {
      a[i + 1] += c;
    } else {
      a[0] += 38 * c; /* 2^256 = 38 modulo p */
    }
  }
}

static void add(field out, const field a, const field b) {
  for (int i = 0; i < 16; i++) out[i] = a[i] + b[i];
}

static void sub(field out, const field a, const field b) {
  for (int i = 0; i < 16; i++) out[i] = a[i] - b[i];
}

static void mul(field out, const field a, const field b) {
  int64_t product[31] = {0};
  for (int i = 0; i < 16; i++) {
    for (int j = 0; j < 16; j++) product[i + j] += a[i] * b[j];
  }
  for (int i = 16; i < 31; i++) product[i - 16] += 38 * product[i];
  memcpy(out, product, sizeof(field));
  carry(out);
  carry(out);
}

static void set_small(field out, int64_t value) {
  memset(out, 0, sizeof(field));
  out[0] = value;
}

/* Raises to the power given as 32 little-endian bytes. */
static void power(field out, const field base, const unsigned char exponent[32]) {
  field result;
  set_small(result, 1);
  for (int bit = 255; bit >= 0; bit--) {
    mul(result, result, result);
    if (exponent[bit / 8] >> (bit % 8) & 1) mul(result, result, base);
  }
  memcpy(out, result, sizeof(field));
}

/* The canonical 32-byte encoding: fully reduced below p. */
static void pack(unsigned char out[32], const field a) {
  field t;
  field m;
  memcpy(t, a, sizeof(field));
  carry(t);
  carry(t);
  carry(t);
  for (int round = 0; round < 2; round++) {
    m[0] = t[0] - 0xffed;
    for (int i = 1; i < 15; i++) {
      m[i] = t[i] - 0xffff - (m[i - 1] >> 16 & 1);
      m[i - 1] &= 0xffff;
    }
    m[15] = t[15] - 0x7fff - (m[14] >> 16 & 1);
    m[14] &= 0xffff;
    if (!(m[15] >> 16 & 1)) memcpy(t, m, sizeof(field)); /* no borrow: t was at least p */
  }
  for (int i = 0; i < 16; i++) {
    out[2 * i] = (unsigned char)(t[i] & 0xff);
    out[2 * i + 1] = (unsigned char)(t[i] >> 8 & 0xff);
  }
}

static int equal(const field a, const field b) {
  unsigned char x[32];
  unsigned char y[32];
  pack(x, a);
  pack(y, b);
  return memcmp(x, y, 32) == 0;
}

static int is_zero(const field a) {
  static const field zero = {0};
  return equal(a, zero);
}

static int is_odd(const field a) {
  unsigned char bytes[32];
  pack(bytes, a);
  return bytes[0] & 1;
}

/* Exponents, little-endian: p - 2 (the inverse), (p - 5) / 8 (the square root's candidate) and
   (p - 1) / 4 (a square root of -1). */
static const unsigned char p_minus_2[32] = {
    0xeb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
static const unsigned char p_minus_5_over_8[32] = {
    0xfd, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f};
static const unsigned char p_minus_1_over_4[32] = {
    0xfb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x1f};
/* L, the order of the prime-order group. */
static const unsigned char group_order[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
static const unsigned char cofactor[32] = {8};

/* d = -121665 / 121666, the curve's constant. */
static void curve_d(field d) {
  field numerator;
  field denominator;
  set_small(numerator, -121665);
  set_small(denominator, 121666);
  power(denominator, denominator, p_minus_2);
  mul(d, numerator, denominator);
}

/* --- Points in extended coordinates: x = X/Z, y = Y/Z, x*y = T/Z. --- */

typedef struct {
  field x, y, z, t;
} point;

static void set_identity(point* p) {
  set_small(p->x, 0);
  set_small(p->y, 1);
  set_small(p->z, 1);
  set_small(p->t, 0);
}

/* The complete addition formula for a = -1; it doubles as well. */
static void point_add(point* out, const point* p, const point* q, const field d) {
  field a, b, c, e, f, g, h, t;
  sub(a, p->y, p->x);
  sub(t, q->y, q->x);
  mul(a, a, t);
  add(b, p->y, p->x);
  add(t, q->y, q->x);
  mul(b, b, t);
  mul(c, p->t, q->t);
  mul(c, c, d);
  add(c, c, c);
  mul(t, p->z, q->z);
  add(t, t, t);
  sub(e, b, a);
  sub(f, t, c);
  add(g, t, c);
  add(h, b, a);
  mul(out->x, e, f);
  mul(out->y, g, h);
  mul(out->t, e, h);
  mul(out->z, f, g);
}

static void multiply(point* out, const point* p, const unsigned char scalar[32], const field d) {
  point result;
  set_identity(&result);
  for (int bit = 255; bit >= 0; bit--) {
    point_add(&result, &result, &result, d);
    if (scalar[bit / 8] >> (bit % 8) & 1) point_add(&result, &result, p, d);
  }
  *out = result;
}

static int is_identity(const point* p) { return is_zero(p->x) && equal(p->y, p->z); }

/* Decodes a point as RFC 8032 does: y below p, x recovered from y, x = 0 only with sign 0. */
static int decode_point(point* p, const unsigned char bytes[32], const field d) {
  unsigned char y_bytes[32];
  unsigned char packed[32];
  field y2, u, v, v3, x, check, minus_u, sqrt_minus_one;
  memcpy(y_bytes, bytes, 32);
  y_bytes[31] &= 0x7f;
  for (int i = 0; i < 16; i++) p->y[i] = y_bytes[2 * i] | (int64_t)y_bytes[2 * i + 1] << 8;
  pack(packed, p->y);
  if (memcmp(packed, y_bytes, 32) != 0) return 0; /* y is at least p */

  field one;
  set_small(one, 1);
  mul(y2, p->y, p->y);
  sub(u, y2, one);
  mul(v, y2, d);
  add(v, v, one);
  /* x = u v^3 (u v^7)^((p-5)/8) */
  mul(v3, v, v);
  mul(v3, v3, v);
  mul(x, v3, v3);
  mul(x, x, v);
  mul(x, x, u);
  power(x, x, p_minus_5_over_8);
  mul(x, x, v3);
  mul(x, x, u);
  mul(check, x, x);
  mul(check, check, v);
  set_small(minus_u, 0);
  sub(minus_u, minus_u, u);
  if (!equal(check, u)) {
    if (!equal(check, minus_u)) return 0; /* no x for this y */
    set_small(sqrt_minus_one, 2);
    power(sqrt_minus_one, sqrt_minus_one, p_minus_1_over_4);
    mul(x, x, sqrt_minus_one);
  }
  int sign = bytes[31] >> 7;
  if (is_zero(x) && sign) return 0;
  if (is_odd(x) != sign) {
    field zero;
    set_small(zero, 0);
    sub(x, zero, x);
  }
  memcpy(p->x, x, sizeof(field));
  set_small(p->z, 1);
  mul(p->t, p->x, p->y);
  return 1;
}

/* What is wrong with the key, or NULL when it is usable. */
static const char* key_problem(const unsigned char key[KEY_BYTES]) {
  static const unsigned char zero[KEY_BYTES] = {0};
  field d;
  point p;
  point product;
  if (memcmp(key, zero, KEY_BYTES) == 0) return "all zero";
  curve_d(d);
  if (!decode_point(&p, key, d)) return "no point of the curve";
  multiply(&product, &p, cofactor, d);
  if (is_identity(&product)) return "a point of small order";
  multiply(&product, &p, group_order, d);
  if (!is_identity(&product)) return "outside the curve's prime-order group";
  return NULL;
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    unsigned char key[KEY_BYTES];
    unsigned char digest[32];
    const char* problem;
    if (!decode_key(argv[i], key)) {
      printf("- not 44 characters of base64 holding 32 bytes\n");
      continue;
    }
    problem = key_problem(key);
    if (problem) {
      printf("- %s\n", problem);
      continue;
    }
    sha256_short(key, KEY_BYTES, digest);
    for (int j = 0; j < ID_BYTES; j++) printf("%02x", digest[j]);
    printf("\n");
  }
  return ferror(stdout) ? 1 : 0;
}
