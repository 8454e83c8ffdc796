// The staged output file and the fileset publish that Python reaches only through whole entries: a failure of one
// file of a fileset publishes none, a failed write is never published, a publish keeps writing possible.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "testing.hpp"

using namespace tavrel;
using tavrel::testing::read_file;
namespace fs = std::filesystem;

namespace {

// Sorted names let the tests compare whole listings, independent of iteration order, and so see
// any staging file left behind.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Writes the bytes into a staged file but does not commit it. EXPECT is used rather than ASSERT
// because gtest's fatal assertions only work in functions returning void.
StagedOutputFile staged(const std::string& path, const std::string& bytes) {
    auto f = StagedOutputFile::create(path);
    EXPECT_TRUE(f.ok());
    EXPECT_TRUE(f->write_all(bytes.data(), bytes.size()).ok());
    return std::move(f).value();
}

}  // namespace

TEST(StagedOutputFile, PublishedOnlyWhenCommittedAndRemovedOtherwise) {
    tavrel::testing::TempDir tmp;
    const std::string a = tmp.file("a.txt");
    tavrel::testing::write_file(a, "earlier");
    {
        // While the file is only staged, the target keeps its old bytes, and the directory holds
        // exactly the target plus one staging file.
        StagedOutputFile f = staged(a, "new");
        EXPECT_EQ(read_file(a), "earlier");
        EXPECT_EQ(names_in(tmp.path()).size(), 2u);
    }
    // Leaving scope without a commit removes the staging file and leaves the target as it was.
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(read_file(a), "earlier");
    StagedOutputFile f = staged(a, "new");
    ASSERT_TRUE(f.commit().ok());
    EXPECT_EQ(read_file(a), "new");
    // A commit replaces the target's bytes and leaves no staging file behind.
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"a.txt"});
}

TEST(StagedOutputFile, AFailedWriteIsNeverPublished) {
    tavrel::testing::TempDir tmp;
    const std::string a = tmp.file("a.txt");
    tavrel::testing::write_file(a, "earlier");
    StagedOutputFile f = staged(a, "part");
    ASSERT_TRUE(f.close().ok());
    const Status w = f.write_all("x", 1);  // the descriptor is gone: the write fails
    ASSERT_FALSE(w.ok());
    // publish reports an error with the same text as the failed write. The write's failure is kept
    // on the object, and nothing reaches the target.
    const Status s = f.publish();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), w.error().text());
    EXPECT_EQ(read_file(a), "earlier");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"a.txt"});
}

TEST(PublishFileset, OneFailedFilePublishesNoneAndRemovesAll) {
    tavrel::testing::TempDir tmp;
    for (const char* n : {"o.bed", "o.bim", "o.fam"}) tavrel::testing::write_file(tmp.file(n), "earlier");
    StagedOutputFile bed = staged(tmp.file("o.bed"), "bed"), bim = staged(tmp.file("o.bim"), "bim"),
                     fam = staged(tmp.file("o.fam"), "fam");
    ASSERT_TRUE(bim.close().ok());
    ASSERT_FALSE(bim.write_all("x", 1).ok());
    // The array order puts the failing file bim at index 2, so failed must report the position in
    // this array, not the creation order. The starting value 99 shows the call set it.
    StagedOutputFile* const files[] = {&fam, &bed, &bim};
    size_t failed = 99;
    ASSERT_FALSE(publish_fileset(files, &failed).ok());
    EXPECT_EQ(failed, 2u);
    // No file of the set is published. Every staging file is gone, and all three targets keep
    // their earlier bytes.
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"o.bed", "o.bim", "o.fam"}));
    for (const char* n : {"o.bed", "o.bim", "o.fam"}) EXPECT_EQ(read_file(tmp.file(n)), "earlier") << n;
}

TEST(PublishFileset, PublishedFilesStayOpenForLaterWrites) {
    tavrel::testing::TempDir tmp;
    StagedOutputFile bed = staged(tmp.file("o.bed"), "a"), bim = staged(tmp.file("o.bim"), "b");
    StagedOutputFile* const files[] = {&bed, &bim};
    // After the publish, bed still accepts writes, which land in the published file: "a" then "c"
    // gives "ac". No staging name is left.
    ASSERT_TRUE(publish_fileset(files).ok());
    EXPECT_TRUE(bed.published() && bim.published());
    ASSERT_TRUE(bed.write_all("c", 1).ok());
    ASSERT_TRUE(bed.close().ok());
    EXPECT_EQ(read_file(tmp.file("o.bed")), "ac");
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"o.bed", "o.bim"}));
}

TEST(StagedOutputFile, LinksAreFollowedAndPipesWrittenInPlace) {
    tavrel::testing::TempDir tmp;
    tavrel::testing::write_file(tmp.file("real.txt"), "earlier");
    // The link's target is relative. Committing through it rewrites real.txt and leaves link.txt a
    // link rather than a regular file.
    ASSERT_EQ(::symlink("real.txt", tmp.file("link.txt").c_str()), 0);
    StagedOutputFile f = staged(tmp.file("link.txt"), "new");
    ASSERT_TRUE(f.commit().ok());
    EXPECT_TRUE(fs::is_symlink(tmp.file("link.txt")));
    EXPECT_EQ(read_file(tmp.file("real.txt")), "new");

    ASSERT_EQ(::mkfifo(tmp.file("p").c_str(), 0600), 0);
    // A reader end opened first lets the writer open without blocking; the data arrives through the pipe.
    const int rd = ::open(tmp.file("p").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    // A FIFO cannot be replaced by renaming a staged copy over it. The file writes in place, so
    // the five bytes of "piped" arrive through the pipe, and p stays a FIFO.
    StagedOutputFile p = staged(tmp.file("p"), "piped");
    EXPECT_TRUE(p.in_place());
    ASSERT_TRUE(p.commit().ok());
    // The zeroed buffer ends the string after the five bytes that were read.
    char buf[16] = {};
    EXPECT_EQ(::read(rd, buf, sizeof buf), 5);
    ::close(rd);
    EXPECT_EQ(std::string(buf), "piped");
    EXPECT_TRUE(fs::is_fifo(tmp.file("p")));
}

TEST(OutputNamingInput, SamePathOrSameFile) {
    tavrel::testing::TempDir tmp;
    tavrel::testing::write_file(tmp.file("in.bed"), "x");
    ASSERT_EQ(::link(tmp.file("in.bed").c_str(), tmp.file("hard").c_str()), 0);
    const std::vector<std::string> inputs = {tmp.file("in.fam"), tmp.file("in.bed")};
    // The hard link matches in.bed at index 1 through file identity, even though the path text
    // differs.
    EXPECT_EQ(output_naming_input(tmp.file("hard"), inputs), std::optional<size_t>(1));
    // Neither sub nor in.fam exists, so this match comes from the path's spelling once sub/.. is
    // removed, not from the file.
    EXPECT_EQ(output_naming_input(tmp.file("sub/../in.fam"), inputs), std::optional<size_t>(0));
    EXPECT_EQ(output_naming_input(tmp.file("out.bed"), inputs), std::nullopt);
}

TEST(OutputsNamingOneFile, FirstPairByLaterOutput) {
    tavrel::testing::TempDir tmp;
    tavrel::testing::write_file(tmp.file("b"), "x");
    ASSERT_EQ(::link(tmp.file("b").c_str(), tmp.file("d").c_str()), 0);
    ASSERT_EQ(::symlink("a", tmp.file("c").c_str()), 0);  // a does not exist
    // Here a does not exist, c is a dangling link to a, and d is a hard link to b. Both (0,2) and
    // (1,3) name one file.
    std::vector<LabelledOutput> outputs = {
        {"first", tmp.file("a")}, {"second", tmp.file("b")}, {"third", tmp.file("c")}, {"fourth", tmp.file("d")}};
    // Pairs are found in order of the later output, so (0,2) wins over (1,3) because output 2
    // comes before output 3.
    EXPECT_EQ(outputs_naming_one_file(outputs), (std::optional<std::pair<size_t, size_t>>{{0, 2}}));
    const Status s = check_outputs_name_distinct_files(outputs);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::Value);
    // The text names the later output first, then the earlier one, then the later output's path.
    EXPECT_EQ(s.error().text(), "third names the same file as first: " + tmp.file("c"));
    outputs.erase(outputs.begin() + 2);
    // With c erased, d shifts to index 2 and pairs with b at index 1. Dropping d leaves no pair,
    // and the check then passes.
    EXPECT_EQ(outputs_naming_one_file(outputs), (std::optional<std::pair<size_t, size_t>>{{1, 2}}));
    outputs.pop_back();
    EXPECT_EQ(outputs_naming_one_file(outputs), std::nullopt);
    EXPECT_TRUE(check_outputs_name_distinct_files(outputs).ok());
    // A label holding the placeholder is taken as it is.
    EXPECT_EQ(outputs_name_one_file_text("x{}", "{}y", "p{}"), "x{} names the same file as {}y: p{}");
}
