/*
 * Builds errors through their factory functions and compares the whole message text, so a changed
 * prefix, space or place of a detail fails here.
 */
#include "errors.h"

#include <gtest/gtest.h>

namespace vexmo {
namespace {

TEST(ManifestErrorMessages, AreExact) {
  EXPECT_EQ(ManifestError::fetch_failed("timed out").message(), "manifest fetch failed: timed out");
  EXPECT_EQ(ManifestError::malformed("x at line 1 column 2").message(),
            "manifest malformed: x at line 1 column 2");
  EXPECT_EQ(ManifestError::bad_signature().message(), "manifest signature did not verify");
  // The escapes are the three UTF-8 bytes of an em dash. A hex escape takes in every hex digit
  // that follows, so the space after \x94 is what ends it.
  EXPECT_EQ(ManifestError::no_signing_key().message(),
            "no signing key compiled in \xE2\x80\x94 refusing to trust any manifest");
}

TEST(InstallErrorMessages, AreExact) {
  EXPECT_EQ(InstallError::download_failed("refusing non-Vexmo URL: http://x/").message(),
            "download failed: refusing non-Vexmo URL: http://x/");
  // The manifest's digest comes first and is shown untouched: of the two spaces after "says", one
  // is the message's own and one belongs to " ABC\n", whose capitals and newline also stay.
  EXPECT_EQ(InstallError::digest_mismatch(" ABC\n", "abc").message(),
            "sha256 mismatch: manifest says  ABC\n, payload is abc");
  // The limit is printed in bytes as plain digits, 256 * 1024 * 1024 = 268435456, without
  // grouping.
  EXPECT_EQ(InstallError::payload_too_large(268435456).message(),
            "payload larger than the 268435456 byte ceiling");
  EXPECT_EQ(InstallError::unpack_failed("entry ../x has an unsafe path").message(),
            "unpack failed: entry ../x has an unsafe path");
  EXPECT_EQ(InstallError::not_a_plugin_folder("no main.js").message(),
            "payload is not a Vexmo plugin folder: no main.js");
  EXPECT_EQ(InstallError::swap_failed("plugins root has no parent").message(),
            "swap failed: plugins root has no parent");
  EXPECT_EQ(InstallError::bridge_module_missing().message(),
            "WorkflowIntegration.node not found in the local Resolve install");
}

// macOS keeps some attributes of its own on a copy; the log names the file, the attribute and
// the system's refusal.
TEST(KeptAttributeMessage, IsExact) {
  // The three arguments appear in the text in the order they are passed.
  EXPECT_EQ(kept_attribute_message("WorkflowIntegration.node", "com.apple.provenance",
                                   "Operation not permitted"),
            "WorkflowIntegration.node keeps the extended attribute com.apple.provenance, which "
            "the system would not remove: Operation not permitted");
}

}  // namespace
}  // namespace vexmo
