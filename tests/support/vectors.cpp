#include "support/vectors.h"

namespace vexmo::test {

std::filesystem::path vectors_dir() {
  return VEXMO_SHARED_VECTORS_DIR;
}

std::string missing_vectors(const std::filesystem::path& path) {
  return "the published test vectors are missing (no " + path.string() + "): put the shared " +
         "vectors folder, with ed25519-speccheck/ and json-test-suite/ in it, at " +
         vectors_dir().string() + ", beside this checkout";
}

}  // namespace vexmo::test
