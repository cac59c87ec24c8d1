/* Configure-time check of VEXMO_MANIFEST_PUBLIC_KEY: prints the key id of the public key given
   as the only argument, or exits 1 when it is not 32 bytes of strict base64 that form an Ed25519
   public key. */
#include <sodium.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
  unsigned char digest[crypto_hash_sha256_BYTES];
  char id[17];
  size_t size = 0;
  if (argc != 2 || sodium_init() < 0) return 1;
  if (sodium_base642bin(key, sizeof key, argv[1], strlen(argv[1]), NULL, &size, NULL,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      size != sizeof key || crypto_core_ed25519_is_valid_point(key) != 1) {
    return 1;
  }
  crypto_hash_sha256(digest, key, sizeof key);
  sodium_bin2hex(id, sizeof id, digest, 8);
  printf("%s", id);
  return 0;
}
