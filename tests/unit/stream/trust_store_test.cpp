/*
 * Checks how trusted roots are chosen, read and reported, using authorities created on the spot
 * and files in a temporary directory. choose_trust_locations turns the two environment values into
 * a bundle and a list of directories, and load_trust_store ties those places to an OpenSSL store,
 * which reads them later, when a verification looks for an issuer. The counters from
 * trust_store_reading show how far that reading has gone. What one lookup brings in stays in the
 * store for the next, so the order of verifications matters and several loops start each round
 * with a new store. The last tests cover missing_roots, the message about places that gave no
 * root.
 */
#include "httpc/stream/trust_store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "httpc/base/text.h"
#include "tests/unit/stream/tls_test_pki.h"

namespace httpc {
namespace {

using testing::ScopedEnv;
using testing::TempDirectory;
using testing::TestAuthority;

// Expected wherever SSL_CERT_DIR is unset or empty. The vectors are compared element by element,
// so the order counts too.
const std::vector<std::string> kDefaultDirectories = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

// Readability is asked through a callback, so the paths in the table are plain strings and no file
// has to exist on the machine running the test.
TEST(ChooseTrustLocations, FollowsTheEnvironmentAndTheFirstReadableBundle) {
  struct Case {
    const char* label;
    const char* cert_file;  // nullptr: unset
    const char* cert_dir;
    // The paths the callback reports as readable; any other path counts as unreadable.
    std::set<std::string> readable;
    TrustLocations expected;
  };
  const Case cases[] = {
      {"debian default",
       nullptr,
       nullptr,
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/cert.pem"},
       {"/etc/ssl/certs/ca-certificates.crt", kDefaultDirectories}},
      {"first readable default wins",
       nullptr,
       nullptr,
       {"/etc/pki/tls/cacert.pem", "/etc/ssl/cert.pem"},
       {"/etc/pki/tls/cacert.pem", kDefaultDirectories}},
      {"no bundle anywhere", nullptr, nullptr, {}, {std::nullopt, kDefaultDirectories}},
      {"SSL_CERT_FILE replaces the defaults",
       "/tmp/roots.pem",
       nullptr,
       {"/tmp/roots.pem", "/etc/ssl/certs/ca-certificates.crt"},
       {"/tmp/roots.pem", kDefaultDirectories}},
      // An unreadable SSL_CERT_FILE does not fall back to the system's bundle.
      {"unreadable SSL_CERT_FILE",
       "/tmp/missing.pem",
       nullptr,
       {"/etc/ssl/certs/ca-certificates.crt"},
       {std::nullopt, kDefaultDirectories}},
      {"empty SSL_CERT_FILE counts as unset",
       "",
       nullptr,
       {"/etc/ssl/certs/ca-certificates.crt"},
       {"/etc/ssl/certs/ca-certificates.crt", kDefaultDirectories}},
      {"SSL_CERT_DIR replaces the default directories",
       nullptr,
       "/a:/b/c",
       {"/etc/ssl/cert.pem"},
       {"/etc/ssl/cert.pem", {"/a", "/b/c"}}},
      {"SSL_CERT_DIR skips empty items", nullptr, ":/a::/b:", {}, {std::nullopt, {"/a", "/b"}}},
      {"empty SSL_CERT_DIR counts as unset", nullptr, "", {}, {std::nullopt, kDefaultDirectories}},
      // Only colons: set but naming no directory, so there are none.
      {"SSL_CERT_DIR of colons only", nullptr, "::", {}, {std::nullopt, {}}},
  };
  for (const Case& row : cases) {
    // The callback answers from the row's set alone. In the second row it says yes to both
    // /etc/pki/tls/cacert.pem and /etc/ssl/cert.pem, and the first must be chosen because it
    // stands earlier in the search order.
    const TrustLocations chosen = choose_trust_locations(
        row.cert_file, row.cert_dir,
        [&](const std::string& path) { return row.readable.contains(path); });
    // Only the two results of the choice are compared; the fields that record the variables' own
    // values are left out.
    EXPECT_EQ(chosen.bundle, row.expected.bundle) << row.label;
    EXPECT_EQ(chosen.directories, row.expected.directories) << row.label;
  }
}

// Whether `certificate` verifies against `store` alone.
bool verifies(X509_STORE* store, X509* certificate) {
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  // The null last argument passes no intermediate certificates, so the issuer has to come from the
  // store. That is what sets off the store's lookup and its reading of files.
  X509_STORE_CTX_init(context, store, certificate, nullptr);
  // X509_verify_cert gives 1 for a good chain and 0 or a negative number otherwise, so an error
  // counts as not verified.
  const bool ok = X509_verify_cert(context) == 1;
  X509_STORE_CTX_free(context);
  return ok;
}

// Gives each test an empty store. Tests that need another one midway call TearDown and then SetUp,
// in that order: the first frees the store and leaves store_ dangling, the second points it at a
// new one.
class LoadTrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = X509_STORE_new(); }
  void TearDown() override { X509_STORE_free(store_); }

  Result<void> load(const TrustLocations& locations) { return load_trust_store(store_, locations); }

  // Not renewed along with the store, so files written earlier in a test are still there when a
  // later store reads them.
  TempDirectory temp_;
  X509_STORE* store_ = nullptr;
};

// Mixes the forms a root can take on disk with things that must add nothing, then compares the
// counters before and after the first lookups.
TEST_F(LoadTrustStoreTest, TakesTheBundleAndEveryCertificateFileOfTheDirectories) {
  const TestAuthority in_bundle("bundle root"), plain_name("plain name root"),
      hashed_name("hashed name root"), elsewhere("untrusted root");
  // PEM readers look for the BEGIN line, so text before and after a block must not keep the
  // certificate from being found.
  const std::string bundle =
      temp_.write("bundle.pem", "junk before\n" + in_bundle.certificate_pem() + "junk after\n");
  std::filesystem::create_directory(temp_.path() + "/dir");
  temp_.write("dir/some root.crt", plain_name.certificate_pem());
  temp_.write("dir/0a1b2c3d.0", hashed_name.certificate_pem());
  // Holds no certificate but still has to be opened to find that out, so it raises the file count
  // and not the certificate count.
  temp_.write("dir/notes.txt", "no certificate here\n");
  // A link to the bundle, a link to a file already read and a second name of the whole
  // directory add nothing: each file is read once.
  std::filesystem::create_symlink(bundle, temp_.path() + "/dir/bundle-link.pem");
  std::filesystem::create_symlink(temp_.path() + "/dir/some root.crt",
                                  temp_.path() + "/dir/deadbeef.0");
  std::filesystem::create_directory_symlink(temp_.path() + "/dir", temp_.path() + "/dir-link");

  // The second directory does not exist. That is no error: loading succeeds and the other places
  // are still used.
  auto loaded = load(
      {bundle, {temp_.path() + "/dir", temp_.path() + "/no-such-dir", temp_.path() + "/dir-link"}});
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(trust_store_reading(store_).certificates, 0u);  // read only when a lookup asks

  const TestAuthority* trusted[] = {&in_bundle, &plain_name, &hashed_name};
  for (const TestAuthority* authority : trusted) {
    auto leaf = authority->issue({});
    EXPECT_TRUE(verifies(store_, leaf.certificate.get()));
  }
  // The stranger's issuer is in none of the places, so this lookup can only fail after everything
  // has been read. The final counts below rely on that.
  auto stranger = elsewhere.issue({});
  EXPECT_FALSE(verifies(store_, stranger.certificate.get()));
  // The three are in_bundle, plain_name and hashed_name. The file count below leaves the bundle
  // out: it covers some root.crt, 0a1b2c3d.0 and notes.txt, while the two file links and the
  // second directory name add nothing.
  EXPECT_EQ(trust_store_reading(store_).certificates, 3u);
  EXPECT_EQ(trust_store_reading(store_).directory_files_read, 3u);  // the notes file among them
}

// Having no roots is not a failure of loading. Load succeeds for an empty file, a missing file and
// a directory without certificates, and the lack shows only when a leaf fails to verify.
TEST_F(LoadTrustStoreTest, AnEmptyOrMissingBundleGivesNoRoots) {
  const std::string empty = temp_.write("empty.pem", "");
  for (const TrustLocations& locations :
       {TrustLocations{empty, {}}, TrustLocations{temp_.path() + "/missing.pem", {}},
        TrustLocations{std::nullopt, {temp_.path()}}}) {
    // Each set of locations gets its own store, so the zero counted at the end belongs to that set
    // alone.
    TearDown();
    SetUp();
    auto loaded = load(locations);
    ASSERT_TRUE(loaded) << loaded.error().text();
    const TestAuthority root("root");
    auto leaf = root.issue({});
    EXPECT_FALSE(verifies(store_, leaf.certificate.get()));
    EXPECT_EQ(trust_store_reading(store_).certificates, 0u);
  }
}

TEST_F(LoadTrustStoreTest, ABundleCanHoldManyRootsAndDamagedBlocksAreSkipped) {
  const TestAuthority first("first"), second("second"), third("third"), fourth("fourth");
  std::string damaged = first.certificate_pem();
  // An asterisk is not a base64 character, so this block cannot be decoded. Its BEGIN and END
  // lines stay whole, so it still looks like a certificate from outside.
  damaged[damaged.size() / 2] = '*';
  // Blocks with header lines: not in the plain form, still certificates. The fourth's header
  // reads as the start of another certificate and ends in a line of blanks.
  std::string with_header = third.certificate_pem();
  // The header goes right after the BEGIN line, and its empty line separates it from the base64
  // text, as PEM headers require.
  with_header.insert(with_header.find('\n') + 1, "Comment: the third root\n\n");
  std::string with_base64_header = fourth.certificate_pem();
  with_base64_header.insert(with_base64_header.find('\n') + 1,
                            testing::other_certificate_start_line() + "\n \n");
  // The damaged copy of the first root comes at the start and the intact one two blocks later. The
  // first root therefore verifies only if the reader goes on after a bad block and does not take
  // the later copy for one already handled.
  const std::string bundle =
      temp_.write("bundle.pem", damaged + second.certificate_pem() + first.certificate_pem() +
                                    with_header + with_base64_header);
  auto loaded = load({bundle, {}});
  ASSERT_TRUE(loaded) << loaded.error().text();
  for (const TestAuthority* authority : {&second, &first, &third, &fourth}) {
    auto leaf = authority->issue({});
    EXPECT_TRUE(verifies(store_, leaf.certificate.get()));
  }
}

// With four roots of one name, a search by name alone cannot settle the issuer. A lookup that
// offered just the first match would verify leaves of that root and fail for the other three.
TEST_F(LoadTrustStoreTest, FindsTheRightRootAmongSeveralOfOneName) {
  // Roots are renewed under the same name with a new key; every version must be on offer,
  // wherever it stands among the others.
  const TestAuthority roots[] = {TestAuthority("renewed root"), TestAuthority("renewed root"),
                                 TestAuthority("renewed root"), TestAuthority("renewed root")};
  std::filesystem::create_directory(temp_.path() + "/dir");
  temp_.write("dir/third.pem", roots[2].certificate_pem());
  // Two certificates in one file, the second of them root 0, which the second layout also has in
  // its bundle. A repeated root must not push the others out.
  temp_.write("dir/fourth.pem", roots[3].certificate_pem() + roots[0].certificate_pem());
  struct Layout {
    const char* label;
    std::string bundle_pem;
    std::vector<std::string> directories;
  };
  const Layout layouts[] = {
      {"all in the bundle",
       roots[0].certificate_pem() + roots[1].certificate_pem() + roots[2].certificate_pem() +
           roots[3].certificate_pem(),
       {}},
      {"two in the bundle, two in a directory",
       roots[0].certificate_pem() + roots[1].certificate_pem(),
       {temp_.path() + "/dir"}},
  };
  // A fresh store for each root, so that no earlier lookup has brought it in already.
  for (const Layout& layout : layouts) {
    const std::string bundle = temp_.write("bundle.pem", layout.bundle_pem);
    for (std::size_t i = 0; i < std::size(roots); ++i) {
      TearDown();
      SetUp();
      ASSERT_TRUE(load({bundle, layout.directories}));
      // In the second layout the leaf of root 2 finds roots 0 and 1 in the bundle under the right
      // name, but neither signed it, so the store has to go on to the directory.
      auto leaf = roots[i].issue({});
      EXPECT_TRUE(verifies(store_, leaf.certificate.get())) << layout.label << ", root " << i;
    }
  }
}

TEST_F(LoadTrustStoreTest, AnExpiredOrUnreadableRootDoesNotHideACurrentOne) {
  // One root, re-issued with the same name and key: the bundle has fallen behind.
  const TestAuthority current("long-lived root");
  // Both bounds are negative, which puts the whole validity period in the past. Name and key stay
  // the same, so a leaf signed by current matches this version as well.
  const TestAuthority expired = current.reissued(-400, -30);
  const TestAuthority stranger("stranger");
  std::filesystem::create_directory(temp_.path() + "/dir");
  temp_.write("dir/current.pem", current.certificate_pem());
  // The expired version stands in the bundle and the current one only in the directory. A lookup
  // satisfied with the first certificate of the right name and key would stop at the expired one
  // and the leaf would fail.
  const std::string bundle =
      temp_.write("bundle.pem", expired.certificate_pem() + stranger.certificate_pem());
  ASSERT_TRUE(load({bundle, {temp_.path() + "/dir"}}));
  auto leaf = current.issue({});
  EXPECT_TRUE(verifies(store_, leaf.certificate.get()));

  // Without the current version, the expired one is all there is.
  TearDown();
  SetUp();
  ASSERT_TRUE(load({bundle, {}}));
  // The same leaf as before, so the changed result comes from the places alone: with the directory
  // left out, no valid version remains.
  EXPECT_FALSE(verifies(store_, leaf.certificate.get()));

  // A version whose validity cannot be read is passed over like an expired one.
  TearDown();
  SetUp();
  // The version with the unreadable end comes first, so a lookup that stopped there would never
  // reach the good one behind it.
  const std::string unreadable_first =
      temp_.write("unreadable-first.pem", current.reissued_with_unreadable_end().certificate_pem() +
                                              current.certificate_pem());
  ASSERT_TRUE(load({unreadable_first, {}}));
  EXPECT_TRUE(verifies(store_, leaf.certificate.get()));
}

TEST_F(LoadTrustStoreTest, CountsACertificateOnceHoweverItIsWrittenOrReached) {
  const TestAuthority root("root");
  const std::string pem = root.certificate_pem();
  // The same certificate with other line breaks and a CRLF ending.
  std::string rewrapped;
  for (char c : pem) {
    // Turns each line feed into CRLF. The file's bytes differ while the decoded certificate is the
    // same, so duplicates have to be recognised by certificate and not by text.
    rewrapped += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  const std::string bundle = temp_.write("bundle.pem", pem + pem);
  std::filesystem::create_directory(temp_.path() + "/dir");
  temp_.write("dir/copy.crt", rewrapped);
  ASSERT_TRUE(load({bundle, {temp_.path() + "/dir"}}));
  // A leaf of an unknown authority makes the store read the directory.
  const TestAuthority stranger("stranger");
  auto leaf = stranger.issue({});
  EXPECT_FALSE(verifies(store_, leaf.certificate.get()));
  const TrustStoreReading reading = trust_store_reading(store_);
  // False once the directories have been read in full, which the failed lookup above forces.
  EXPECT_FALSE(reading.directories_pending);
  EXPECT_EQ(reading.directory_files_read, 1u);
  // The root was met three times, twice in the bundle and once in copy.crt, and counts as one.
  EXPECT_EQ(reading.certificates, 1u);
}

// Reading directories is put off for as long as the bundle can answer. The file count shows the
// moment it happens.
TEST_F(LoadTrustStoreTest, ReadsTheDirectoriesOnlyForAnIssuerTheBundleLacks) {
  // Same names, other keys: a root renewed between the bundle and a directory.
  const TestAuthority bundle_root("shared name"), directory_root("shared name"),
      directory_only("directory only"), bundle_only("bundle only");
  const std::string bundle =
      temp_.write("bundle.pem", bundle_root.certificate_pem() + bundle_only.certificate_pem());
  std::filesystem::create_directory(temp_.path() + "/dir");
  temp_.write("dir/renewed.pem", directory_root.certificate_pem());
  temp_.write("dir/other.pem", directory_only.certificate_pem());
  temp_.write("dir/again.pem", bundle_only.certificate_pem());  // present in both: counted once

  struct Step {
    const char* label;
    const TestAuthority* issuer;
    bool verified;
    std::size_t directory_files_read_after;
  };
  // The order of the steps matters, because the count is cumulative and the directory is read
  // once. The first two must come while it is unread and leave the count at 0. The third finds the
  // shared name in the bundle with the wrong key, so all three files are read, and the fourth is
  // answered without further reading.
  const Step steps[] = {
      {"root of the bundle", &bundle_only, true, 0},
      {"bundle's version of a shared name", &bundle_root, true, 0},
      {"directory's version of a shared name", &directory_root, true, 3},
      {"root only in a directory", &directory_only, true, 3},
  };
  ASSERT_TRUE(load({bundle, {temp_.path() + "/dir"}}));
  EXPECT_TRUE(trust_store_reading(store_).directories_pending);
  for (const Step& step : steps) {
    auto leaf = step.issuer->issue({});
    EXPECT_EQ(verifies(store_, leaf.certificate.get()), step.verified) << step.label;
    EXPECT_EQ(trust_store_reading(store_).directory_files_read, step.directory_files_read_after)
        << step.label;
  }
  // Four different roots: two from the bundle and two that only the directory has. The copy in
  // again.pem adds none.
  EXPECT_EQ(trust_store_reading(store_).certificates, 4u);
}

// The file name that a certificate directory gives `authority` by its subject hash.
std::string hashed_file_name(const TestAuthority& authority, int n) {
  const std::string pem = authority.certificate_pem();
  // This BIO reads straight from the string's memory and makes no copy, so pem has to outlive it.
  BIO* memory = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(memory, nullptr, nullptr, nullptr);
  BIO_free(memory);
  char name[32];
  // Eight hex digits padded with zeros, a dot and a counter, such as 0a1b2c3d.0. OpenSSL looks up
  // certificate directories by these names, and the counter tells apart certificates whose subject
  // hash is equal.
  std::snprintf(name, sizeof name, "%08lx.%d", X509_subject_name_hash(certificate), n);
  X509_free(certificate);
  return name;
}

TEST_F(LoadTrustStoreTest, AHashedFileThatAnswersSparesTheBundleAndTheOtherFiles) {
  const TestAuthority hashed("hashed root"), unhashed("unhashed root"), in_bundle("bundle root");
  const TestAuthority second_of_name("hashed root");  // same name, other key: HASH.1
  const std::string bundle = temp_.write("bundle.pem", in_bundle.certificate_pem());
  std::filesystem::create_directory(temp_.path() + "/dir");
  // Both roots have the same name and so the same hash. The one that did not sign the leaf takes
  // number 0, so the lookup has to go on to number 1 to find the issuer.
  temp_.write("dir/" + hashed_file_name(hashed, 0), second_of_name.certificate_pem());
  temp_.write("dir/" + hashed_file_name(hashed, 1), hashed.certificate_pem());
  temp_.write("dir/unhashed.pem", unhashed.certificate_pem());
  ASSERT_TRUE(load({bundle, {temp_.path() + "/dir"}}));

  auto leaf = hashed.issue({});
  EXPECT_TRUE(verifies(store_, leaf.certificate.get()));
  TrustStoreReading reading = trust_store_reading(store_);
  // Just the two hashed files were opened, each with one certificate. unhashed.pem stays unread,
  // which is why the directories are still pending.
  EXPECT_EQ(reading.directory_files_read, 2u);
  EXPECT_EQ(reading.certificates, 2u);  // the bundle is not scanned
  EXPECT_TRUE(reading.directories_pending);

  // An issuer in no hashed file: the bundle, then every file.
  for (const TestAuthority* authority : {&in_bundle, &unhashed}) {
    auto other = authority->issue({});
    EXPECT_TRUE(verifies(store_, other.certificate.get()));
  }
  reading = trust_store_reading(store_);
  // The two hashed files are not read a second time, so the full reading adds only unhashed.pem.
  // The certificates rise from two to four with the bundle's root and the unhashed one.
  EXPECT_EQ(reading.directory_files_read, 3u);
  EXPECT_EQ(reading.certificates, 4u);
  EXPECT_FALSE(reading.directories_pending);
}

TEST_F(LoadTrustStoreTest, AHashedLinkIsReadAsTheNameItLinksTo) {
  // A directory as its hashing tool lays it out: HASH.N links to the name beside it. A lookup
  // that finds no hashed file reads every file, each once, whatever its links lead to.
  const TestAuthority root("linked root"), stranger("stranger");
  struct Row {
    const char* label;
    std::string file;                                        // the root's file
    std::vector<std::pair<std::string, std::string>> links;  // name, target
  };
  const Row rows[] = {
      {"link to a name beside it", "root.pem", {{"0a1b2c3d.0", "root.pem"}}},
      {"two links to one name",
       "root.pem",
       {{"0a1b2c3d.0", "root.pem"}, {"0a1b2c3d.1", "root.pem"}}},
      // Not listed, so reached only through the link.
      {"link to a hidden name", ".root.pem", {{"0a1b2c3d.0", ".root.pem"}}},
      {"link to a link to a hidden name",
       ".root.pem",
       {{"0a1b2c3d.0", "0a1b2c3d.1"}, {"0a1b2c3d.1", ".root.pem"}}},
      {"link to a missing name beside the root", "root.pem", {{"0a1b2c3d.0", "gone.pem"}}},
  };
  for (const Row& row : rows) {
    // Clears the files and links of the previous row, which would otherwise be found and counted
    // in this one.
    std::filesystem::remove_all(temp_.path() + "/dir");
    std::filesystem::create_directory(temp_.path() + "/dir");
    temp_.write("dir/" + row.file, root.certificate_pem());
    for (const auto& [name, target] : row.links) {
      // The target is stored as plain text and resolved from the link's own directory. It need not
      // exist yet, so a link can be made before the link it leads to, and the one to gone.pem can
      // stay dangling.
      std::filesystem::create_symlink(target, temp_.path() + "/dir/" + name);
    }
    TearDown();
    SetUp();
    ASSERT_TRUE(load({std::nullopt, {temp_.path() + "/dir"}}));
    auto other = stranger.issue({});
    // The stranger's leaf matches no hashed file, which forces the full reading before the root's
    // own leaf is tried.
    EXPECT_FALSE(verifies(store_, other.certificate.get())) << row.label;
    auto leaf = root.issue({});
    EXPECT_TRUE(verifies(store_, leaf.certificate.get())) << row.label;
    // One in every row: links that end at the same file add nothing, and a link to a missing name
    // gives no file to read.
    EXPECT_EQ(trust_store_reading(store_).directory_files_read, 1u) << row.label;
  }
}

// A hashed file can answer a lookup before the bundle has been scanned. The bundle's rejection
// therefore has to be known by then, or the directory's plain copy would be accepted in its place.
TEST_F(LoadTrustStoreTest, TheBundlesVersionOfARootComesBeforeADirectorysCopy) {
  // One root, rejected in one place and plain in the other: the bundle's word holds, wherever
  // the directory's copy is named.
  const TestAuthority root("rejected root");
  const std::string plain = root.certificate_pem();
  BIO* memory = BIO_new_mem_buf(plain.data(), static_cast<int>(plain.size()));
  X509* certificate = PEM_read_bio_X509(memory, nullptr, nullptr, nullptr);
  BIO_free(memory);
  // Trust settings are kept beside the certificate and are not part of what is signed. The
  // rejected copy is thus the same certificate with the same key, and only the setting tells the
  // two apart.
  X509_add1_reject_object(certificate, OBJ_nid2obj(NID_anyExtendedKeyUsage));
  memory = BIO_new(BIO_s_mem());
  // The AUX form writes the trust settings along with the certificate, under the label TRUSTED
  // CERTIFICATE. The ordinary form would drop them.
  PEM_write_bio_X509_AUX(memory, certificate);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied into a string before the
  // BIO is freed.
  const long length = BIO_get_mem_data(memory, &data);
  const std::string rejected(data, static_cast<std::size_t>(length));
  BIO_free(memory);
  X509_free(certificate);
  ASSERT_NE(rejected.find("TRUSTED CERTIFICATE"), std::string::npos);

  // The bundle's rejected block after filler that puts its label across, at or next to the edge
  // of the chunks that the bundle is searched in for trust settings.
  const std::string_view label = "-----BEGIN TRUSTED CERTIFICATE-----";
  // Puts the label at exactly the given offset. The last filler character is a line feed, because
  // a PEM label must begin a line, so the offset has to be at least 1.
  const auto label_at = [&](std::size_t offset) {
    std::string filler(offset, 'x');
    filler[offset - 1] = '\n';
    return filler + rejected;
  };
  const std::size_t chunk = kTrustStoreReadChunkBytes;
  // The label is 35 characters long, so 17 of them fall before the edge and 18 after it. A search
  // that looked at each chunk on its own would miss it.
  const std::string across_edge = label_at(chunk - label.size() / 2);
  const std::string ending_at_edge = label_at(chunk - label.size());
  const std::string past_edge = label_at(chunk + 1);
  // Only the label's first dash lies before the second edge. This shows that the joining of chunks
  // works beyond the first pair.
  const std::string across_second_edge = label_at(2 * chunk - 1);

  // The PEM members are references to the strings above, which outlive the table. The file name is
  // held by value because hashed_file_name returns a temporary.
  struct Row {
    const char* label;
    const std::string& bundle_pem;
    std::string directory_file;
    const std::string& directory_pem;
    bool verified;
    bool all_read_first = false;  // a lookup that found nothing has read every place
  };
  // The expected result follows the bundle in each row: false where the bundle holds the rejected
  // form, true where it holds the plain one, even if the hashed file in the directory says
  // otherwise.
  const Row rows[] = {
      {"rejected by the bundle, hashed name", rejected, hashed_file_name(root, 0), plain, false},
      {"rejected by the bundle, other name", rejected, "root.pem", plain, false},
      {"rejected by a hashed file", plain, hashed_file_name(root, 0), rejected, true},
      {"rejected by the bundle, all read", rejected, hashed_file_name(root, 0), plain, false, true},
      {"rejected by the bundle, other name, all read", rejected, "root.pem", plain, false, true},
      {"rejected by a hashed file, all read", plain, hashed_file_name(root, 0), rejected, true,
       true},
      {"rejected by the bundle, label across a chunk edge", across_edge, hashed_file_name(root, 0),
       plain, false},
      {"rejected by the bundle, label ending at a chunk edge", ending_at_edge,
       hashed_file_name(root, 0), plain, false},
      {"rejected by the bundle, label past a chunk edge", past_edge, hashed_file_name(root, 0),
       plain, false},
      {"rejected by the bundle, label across the second chunk edge", across_second_edge,
       hashed_file_name(root, 0), plain, false},
  };
  const TestAuthority stranger("stranger");
  for (const Row& row : rows) {
    std::filesystem::remove_all(temp_.path() + "/dir");
    std::filesystem::create_directory(temp_.path() + "/dir");
    temp_.write("dir/" + row.directory_file, row.directory_pem);
    const std::string bundle = temp_.write("bundle.pem", row.bundle_pem);
    // The system's bundle or the one SSL_CERT_FILE names (read differently), with or without the
    // reading a handshake does before the first lookup.
    for (const bool named : {false, true}) {
      for (const bool prepared : {false, true}) {
        const std::string shown = std::string(row.label) + (named ? ", SSL_CERT_FILE" : "") +
                                  (prepared ? ", prepared" : "");
        TearDown();
        SetUp();
        TrustLocations locations{bundle, {temp_.path() + "/dir"}};
        // Marks the bundle as the one SSL_CERT_FILE names. The path and the content are the same
        // in both cases, so the results must agree.
        if (named) {
          locations.cert_file = bundle;
        }
        ASSERT_TRUE(load(locations));
        if (prepared) {
          prepare_trust_store(store_);
        }
        // Afterwards both copies of the root have been read, so the answer no longer depends on
        // which place was opened first.
        if (row.all_read_first) {
          auto other = stranger.issue({});
          EXPECT_FALSE(verifies(store_, other.certificate.get())) << shown;
        }
        auto leaf = root.issue({});
        EXPECT_EQ(verifies(store_, leaf.certificate.get()), row.verified) << shown;
      }
    }
  }
}

TEST_F(LoadTrustStoreTest, AStoreWithoutABundleVerifiesFromItsDirectories) {
  const TestAuthority root("directory root");
  std::filesystem::create_directory(temp_.path() + "/dir");
  temp_.write("dir/root.pem", root.certificate_pem());
  ASSERT_TRUE(load({std::nullopt, {temp_.path() + "/dir"}}));
  auto leaf = root.issue({});
  EXPECT_TRUE(verifies(store_, leaf.certificate.get()));
  EXPECT_EQ(trust_store_reading(store_).directory_files_read, 1u);
}

// missing_roots() of a store made for the locations that SSL_CERT_FILE and SSL_CERT_DIR name.
std::optional<std::string> missing_roots_for(const std::string& cert_file,
                                             const std::string& cert_dir) {
  // Both variables have to be set while trust_locations_from_environment reads them, so these
  // objects come before that call and stay alive until the function returns.
  const ScopedEnv file("SSL_CERT_FILE", cert_file);
  const ScopedEnv dir("SSL_CERT_DIR", cert_dir);
  auto store = make_trust_store(trust_locations_from_environment());
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
  // give. After a failure it returns nullopt, which by itself would read as nothing missing, but
  // the test has already failed by then.
  EXPECT_TRUE(store) << store.error().text();
  return store ? missing_roots(store->get()) : std::nullopt;
}

// Provides one root in several arrangements: as a file, as a copy in a directory and as a link to
// that file, with an empty file and an empty directory for contrast.
class MissingRootsTest : public ::testing::Test {
 protected:
  MissingRootsTest()
      : roots_(temp_.write("roots.pem", root_.certificate_pem())),
        empty_(temp_.write("empty.pem", "")),
        empty_dir_(temp_.path() + "/empty-dir"),
        roots_dir_(temp_.path() + "/roots-dir"),
        bundle_link_dir_(temp_.path() + "/bundle-link-dir") {
    std::filesystem::create_directory(empty_dir_);
    std::filesystem::create_directory(roots_dir_);
    temp_.write("roots-dir/root.crt", root_.certificate_pem());
    std::filesystem::create_directory(bundle_link_dir_);
    std::filesystem::create_symlink(roots_, bundle_link_dir_ + "/bundle.pem");
  }

  // Members are initialised in the order they are declared. temp_ and root_ must stay ahead of the
  // paths, whose initialisers write files with them.
  TempDirectory temp_;
  const TestAuthority root_{"root"};
  const std::string roots_;
  const std::string empty_;
  const std::string empty_dir_;
  const std::string roots_dir_;        // a copy of the roots of roots_
  const std::string bundle_link_dir_;  // a link to roots_
};

TEST_F(MissingRootsTest, NamesTheVariablesWhosePlacesGaveNoRoot) {
  const std::string fifo = temp_.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = temp_.write("huge.pem", root_.certificate_pem());
  // Growing the file fills it up with zero bytes, so the certificate at the start stays readable
  // and size is the only reason for refusal. One byte over the limit is refused; the file below,
  // exactly at the limit, is accepted.
  std::filesystem::resize_file(huge, kMaxCertificateFileBytes + 1);
  const std::string at_limit = temp_.write("at-limit.pem", root_.certificate_pem());
  std::filesystem::resize_file(at_limit, kMaxCertificateFileBytes);
  struct Row {
    std::string cert_file;
    std::string cert_dir;
    std::optional<std::string> why_file_gave_none;  // nullopt: it gave roots
    // True by default because most rows use the empty directory; the rows with roots_dir_ set it
    // to false.
    bool directory_gave_none = true;
  };
  const Row rows[] = {
      {roots_, roots_dir_, std::nullopt, false},
      // Each place that gave nothing is named, even beside one that gave roots.
      {roots_, empty_dir_, std::nullopt},
      {temp_.path() + "/missing.pem", roots_dir_, "no such file or directory", false},
      {temp_.path() + "/missing.pem", empty_dir_, "no such file or directory"},
      {empty_dir_, empty_dir_, "is a directory"},
      // Neither may block: a FIFO without a writer, a device that never ends.
      {fifo, empty_dir_, "not a regular file"},
      {"/dev/zero", empty_dir_, "not a regular file"},
      {empty_, empty_dir_, "no certificate in it"},
      {temp_.write("notes.pem", "some text, no certificate\n"), empty_dir_, "no certificate in it"},
      {at_limit, empty_dir_, std::nullopt},
      {huge, empty_dir_, "larger than 16 MiB"},
  };
  // Builds the expected message from the row: the file with its reason comes first, then the
  // directory, joined by "or" when both gave nothing. If both gave roots the expectation stays
  // nullopt, meaning there is nothing to report.
  for (const Row& row : rows) {
    std::vector<std::string> places;
    if (row.why_file_gave_none) {
      places.push_back("SSL_CERT_FILE " + quote(row.cert_file) + " (" + *row.why_file_gave_none +
                       ")");
    }
    if (row.directory_gave_none) {
      places.push_back("SSL_CERT_DIR " + quote(row.cert_dir));
    }
    std::optional<std::string> expected;
    if (!places.empty()) {
      expected = "no trusted roots could be read from " + places[0] +
                 (places.size() > 1 ? " or " + places[1] : "");
    }
    EXPECT_EQ(missing_roots_for(row.cert_file, row.cert_dir), expected)
        << row.cert_file << " " << row.cert_dir;
  }
}

TEST_F(MissingRootsTest, NamesTheDefaultsOnlyWhenNothingAtAllWasRead) {
  const std::string no_dir = temp_.path() + "/no-dir";
  struct Row {
    const char* label;
    TrustLocations locations;
    std::optional<std::string> expected;
  };
  // The last two fields of the locations hold the values of SSL_CERT_FILE and SSL_CERT_DIR, with
  // nullopt for a variable that is not set. They decide the wording: a place is named by its
  // variable if that was set, and as a system default otherwise.
  const Row rows[] = {
      {"defaults that gave roots", {roots_, {empty_dir_}}, std::nullopt},
      {"defaults that gave none",
       {std::nullopt, {no_dir}},
       "no trusted roots could be read from the system's default locations"},
      {"SSL_CERT_DIR empty, default bundle full",
       {roots_, {empty_dir_}, std::nullopt, empty_dir_},
       "no trusted roots could be read from SSL_CERT_DIR " + quote(empty_dir_)},
      // A directory that gives the bundle's roots again gave roots, whether as copies or as
      // the very file.
      {"SSL_CERT_DIR of copies of the default bundle's roots",
       {roots_, {roots_dir_}, std::nullopt, roots_dir_},
       std::nullopt},
      {"SSL_CERT_DIR of a link to the default bundle",
       {roots_, {bundle_link_dir_}, std::nullopt, bundle_link_dir_},
       std::nullopt},
      // A mistyped directory of a list is named beside one that gave roots, once however often
      // it is listed; a list that gave none at all is named whole.
      {"SSL_CERT_DIR of a directory that gave roots and two that gave none",
       {std::nullopt,
        {roots_dir_, no_dir, empty_dir_, no_dir},
        std::nullopt,
        roots_dir_ + ":" + no_dir + ":" + empty_dir_ + ":" + no_dir},
       "no trusted roots could be read from " + quote(no_dir) + " in SSL_CERT_DIR or " +
           quote(empty_dir_) + " in SSL_CERT_DIR"},
      {"SSL_CERT_DIR of directories that gave none",
       {roots_, {no_dir, empty_dir_}, std::nullopt, no_dir + ":" + empty_dir_},
       "no trusted roots could be read from SSL_CERT_DIR " + quote(no_dir + ":" + empty_dir_)},
      {"SSL_CERT_DIR empty, no default bundle",
       {std::nullopt, {empty_dir_}, std::nullopt, empty_dir_},
       "no trusted roots could be read from SSL_CERT_DIR " + quote(empty_dir_) +
           " or the system's default bundle files"},
      {"SSL_CERT_FILE empty, default directories full",
       {empty_, {roots_dir_}, empty_},
       "no trusted roots could be read from SSL_CERT_FILE " + quote(empty_) +
           " (no certificate in it)"},
      {"SSL_CERT_FILE empty, default directories empty",
       {empty_, {empty_dir_}, empty_},
       "no trusted roots could be read from SSL_CERT_FILE " + quote(empty_) +
           " (no certificate in it) or the system's default certificate directories"},
  };
  for (const Row& row : rows) {
    // The locations are passed in directly, so temporary paths can stand for the system's defaults
    // and the environment plays no part.
    auto store = make_trust_store(row.locations);
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_EQ(missing_roots(store->get()), row.expected) << row.label;
  }
}

TEST_F(MissingRootsTest, AFileWithoutReadPermissionGivesNone) {
  // Root reads any file whatever its mode, so the check runs in a child under another user.
  const std::string locked = temp_.write("locked.pem", root_.certificate_pem());
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  // The child's user needs search permission on the directory to reach the file at all. Without
  // it, the empty directory would be out of reach too.
  ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
  // After the fork the child has its own copy of memory, so its message has to come back through a
  // pipe.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_ends[0]);
    constexpr uid_t kNobody = 65534;
    // The group goes first, since a process that has given up root may no longer change it. If the
    // test does not run as root, nothing is switched, because mode 0 already keeps the owner out.
    // Exit status 2 tells the parent that the switch failed.
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(2);
    }
    // A nullopt becomes empty text, which cannot equal the expected message, so a file that was
    // read after all shows up as a failure. The child leaves through _exit, which runs no
    // destructors and so keeps the temporary directory for the parent.
    const std::string text = missing_roots_for(locked, empty_dir_).value_or("");
    const bool written =
        ::write(pipe_ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  // The parent has closed its own write end by now; otherwise the loop would never see the end of
  // the data. Reading comes before waitpid, so the child cannot get stuck on a full pipe while the
  // parent waits for it.
  std::string text;
  char buffer[512];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Looked at before the status is compared with 0, so a machine that does not allow the change of
  // user skips the test instead of failing it.
  if (WEXITSTATUS(status) == 2) {
    GTEST_SKIP() << "no other user to run as (setuid failed)";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(text, "no trusted roots could be read from SSL_CERT_FILE " + quote(locked) +
                      " (permission denied) or SSL_CERT_DIR " + quote(empty_dir_));
}

}  // namespace
}  // namespace httpc
