// A file's record: SHA-256 against the standard's test vectors, the size
// and absolute path, a change seen afterwards.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "model_fixture.h"
#include "scenario/file_record.h"

using namespace ufp;
namespace fs = std::filesystem;

TEST(FileRecord, Sha256OfTheStandardsVectors) {
    // FIPS 180-2, appendix B.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A file of more than one read block gives the hash of its bytes.
    const fs::path p = test::temp_dir("record") / "big.csv";
    const std::string text(200000, 'a');
    std::ofstream(p, std::ios::binary) << text;
    std::string hex, error;
    std::uintmax_t size = 0;
    ASSERT_TRUE(file_sha256(p, hex, size, error)) << error;
    EXPECT_EQ(hex, sha256_hex(text));
    EXPECT_EQ(size, text.size());
}

TEST(FileRecord, RecordsAndSeesAChange) {
    const fs::path dir = test::temp_dir("record");
    const fs::path p = dir / "init.csv";
    std::ofstream(p) << "abc";
    file_record r;
    std::string error;
    ASSERT_TRUE(record_file("init box 1", p, r, error)) << error;
    EXPECT_EQ(r.role, "init box 1");
    EXPECT_TRUE(r.path.is_absolute());
    EXPECT_EQ(r.size, 3u);
    EXPECT_EQ(r.sha256, sha256_hex("abc"));
    EXPECT_EQ(changed_since(r), "");
    std::ofstream(p) << "abd";  // the same size, other bytes
    EXPECT_NE(changed_since(r).find("changed since the run started"), std::string::npos);
    fs::remove(p);
    EXPECT_NE(changed_since(r).find("cannot be read any more"), std::string::npos);
    EXPECT_FALSE(record_file("components", dir / "none.csv", r, error));
    EXPECT_NE(error.find("none.csv: cannot read"), std::string::npos);
}
