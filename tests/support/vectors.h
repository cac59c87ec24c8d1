#pragma once

#include <filesystem>
#include <string>

namespace vexmo::test {

// The published conformance data the suite reads (the Ed25519 edge cases and the JSON test
// suite), kept outside the checkout in a folder named shared beside it: ../shared/vectors.
[[nodiscard]] std::filesystem::path vectors_dir();

// Why the vectors file or folder `path` is missing, and where the data belongs.
[[nodiscard]] std::string missing_vectors(const std::filesystem::path& path);

}  // namespace vexmo::test
