// The board's flash as a file: read, refused, programmed as a programmer
// does, and written so that a kill at any moment leaves it whole.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "board/flash_file.h"
#include "board/flash_saver.h"
#include "common/elf_image.h"
#include "common/owned_fd.h"
#include "test_files.h"

namespace speedlab {
namespace {

using host::testing::ScratchFolder;

constexpr uint32_t kFlash = flash_layout::kSize;

std::vector<uint8_t> file_bytes(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put_file(const std::filesystem::path &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> filled(uint8_t value) { return std::vector<uint8_t>(kFlash, value); }

std::string bin_path()
{
    std::string path = SPEEDLAB_IMAGE;
    return path.substr(0, path.size() - 4) + ".bin";
}

TEST(FlashFile, AMissingFileIsABlankChipAndASavedOneReadsBackTheSame)
{
    const ScratchFolder dir;
    FlashFile file(dir / "board.flash");
    EXPECT_FALSE(file.existed());
    EXPECT_TRUE(file.flash().blank(0, kFlash));
    EXPECT_FALSE(std::filesystem::exists(dir / "board.flash")) << "nothing is written before a change";
    const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78};
    file.flash().program(0x7FFFC, bytes, sizeof bytes);
    file.save();
    const std::vector<uint8_t> saved = file_bytes(dir / "board.flash");
    ASSERT_EQ(saved.size(), kFlash);
    EXPECT_EQ(saved[0x7FFFF], 0x78);
    EXPECT_FALSE(std::filesystem::exists(dir / "board.flash.new"));
    const FlashFile again(dir / "board.flash");
    EXPECT_TRUE(again.existed());
    EXPECT_TRUE(again.flash().bytes() == saved);
}

TEST(FlashFile, RefusesWhatIsNoFlashFileWithTheReason)
{
    const ScratchFolder dir;
    put_file(dir / "empty", {});
    put_file(dir / "short", std::vector<uint8_t>(kFlash - 1, 0xFF));
    put_file(dir / "long", std::vector<uint8_t>(kFlash + 1, 0xFF));
    std::filesystem::create_directory(dir / "folder");
    struct Case {
        const char *name;
        std::filesystem::path path;
        const char *says;
    };
    const Case cases[] = {
        {"an empty file", dir / "empty", "holds 0 bytes, not the 524288 bytes of the LPC4078's flash"},
        {"a byte short", dir / "short", "holds 524287 bytes"},
        {"a byte long", dir / "long", "holds 524289 bytes"},
        {"a folder", dir / "folder", "is a folder; give the name of a flash file"},
        {"a missing folder", dir / "none" / "board.flash", "cannot be written: the folder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            FlashFile file(c.path);
            ADD_FAILURE() << "taken";
        } catch (const FlashFileError &e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST(FlashFile, ProgramsAnImageAsAProgrammerDoes)
{
    const ElfImage image = ElfImage::load(SPEEDLAB_IMAGE);
    const std::vector<uint8_t> bin = file_bytes(bin_path());
    ASSERT_GT(bin.size(), 4096u);
    // Old content everywhere: the sectors the image falls in are erased
    // first, the others keep theirs.
    FlashMemory flash(filled(0x5A));
    program_image(flash, image);
    const std::vector<uint8_t> &held = flash.bytes();
    for (size_t i = 0; i < bin.size(); ++i) ASSERT_EQ(held[i], bin[i]) << "at " << i;
    const uint32_t end_of_image_sector =
        flash_layout::sector_start(flash_layout::sector_of(static_cast<uint32_t>(bin.size() - 1)) + 1);
    for (size_t i = bin.size(); i < end_of_image_sector; ++i) ASSERT_EQ(held[i], 0xFF) << "at " << i;
    for (size_t i = end_of_image_sector; i < kFlash; ++i) ASSERT_EQ(held[i], 0x5A) << "at " << i;
    EXPECT_TRUE(flash.holds_valid_code());
    EXPECT_FALSE(first_difference(flash, image));

    // Word 7 is the programmer's: an image without the checksum gets it.
    FlashMemory zeroed;
    program_image(zeroed, image);
    const uint8_t cleared[4] = {0, 0, 0, 0};
    zeroed.program(FlashMemory::kChecksumAddress, cleared, 4);
    EXPECT_FALSE(zeroed.holds_valid_code());
    EXPECT_FALSE(first_difference(zeroed, image)) << "the checksum word is the programmer's";
    // Any other byte that differs is found.
    size_t changed = 0x400;
    while (held[changed] == 0) ++changed;
    zeroed.program(static_cast<uint32_t>(changed), cleared, 1);
    EXPECT_EQ(first_difference(zeroed, image).value_or(0), changed);
}

// A child that saves two contents in turn and says so before each save,
// killed as it starts save `n`.
void kill_during_save(const std::filesystem::path &path, int n)
{
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        FlashFile file(path);
        for (int k = 0;; ++k) {
            FlashMemory &flash = file.flash();
            flash.erase(0, flash_layout::kSectors - 1);
            const std::vector<uint8_t> content = filled(static_cast<uint8_t>(k % 2 == 0 ? 0x11 : 0x22));
            flash.program(0, content.data(), content.size());
            const char mark = 'k';
            if (::write(pipe_fds[1], &mark, 1) != 1) ::_exit(1);
            file.save();
        }
    }
    ::close(pipe_fds[1]);
    char mark = 0;
    for (int k = 0; k < n; ++k) ASSERT_EQ(::read(pipe_fds[0], &mark, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipe_fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(FlashFile, AKillDuringAWriteLeavesTheOldContentOrTheNewNeverAMix)
{
    const ScratchFolder dir;
    const std::filesystem::path path = dir / "board.flash";
    put_file(path, filled(0x22));
    for (int n = 1; n <= 12; ++n) {
        SCOPED_TRACE(n);
        kill_during_save(path, n);
        const std::vector<uint8_t> held = file_bytes(path);
        ASSERT_EQ(held.size(), kFlash);
        const uint8_t first = held[0];
        EXPECT_TRUE(first == 0x11 || first == 0x22) << int(first);
        EXPECT_TRUE(held == filled(first)) << "a file with content of two saves";
        // The next run takes the file as it is, and a save writes over what
        // a killed one left beside it.
        FlashFile file(path);
        EXPECT_TRUE(file.flash().bytes() == held);
    }
}

// The saver's own thread writes while the flash goes on changing: a save
// returns at once even when the disk does not take the file at all (a FIFO
// nobody reads), the saves made meanwhile merge into the newest, and the
// file gets whole contents only, the newest last.
TEST(FlashSaver, ASaveReturnsWhileTheDiskWaitsAndTheFileEndsWithTheNewest)
{
    const ScratchFolder dir;
    const std::filesystem::path path = dir / "board.flash";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    FlashMemory flash;
    FlashSaver saver(path);
    constexpr int kSaves = 6;
    for (int k = 1; k <= kSaves; ++k) {
        const std::vector<uint8_t> content = filled(static_cast<uint8_t>(k));
        flash.erase(0, flash_layout::kSectors - 1);
        flash.program(0, content.data(), content.size());
        saver.save(flash);
    }
    // Only now is there a reader: every save so far went by without one.
    // It holds the FIFO open for writing too, so that it sees no end of file
    // between two saves: a reader that closed and opened again between them
    // would leave the next save writing into a FIFO without a reader.
    std::vector<uint8_t> stream;
    std::thread reader([&] {
        const OwnedFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (!fd.valid()) return;
        std::vector<uint8_t> chunk(1 << 16);
        while (stream.size() < kFlash || !std::equal(stream.end() - kFlash, stream.end(), filled(kSaves).begin())) {
            const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
            if (n <= 0) return;
            stream.insert(stream.end(), chunk.begin(), chunk.begin() + n);
        }
    });
    saver.finish();
    reader.join();
    ASSERT_EQ(stream.size() % kFlash, 0u);
    const size_t saves = stream.size() / kFlash;
    EXPECT_LE(saves, 2u) << "saves made while one is under way merge into one";
    for (size_t i = 0; i < saves; ++i) {
        const std::vector<uint8_t> save(stream.begin() + static_cast<std::ptrdiff_t>(i * kFlash),
                                        stream.begin() + static_cast<std::ptrdiff_t>((i + 1) * kFlash));
        EXPECT_TRUE(save == filled(save[0])) << "save " << i << " is of one content";
    }
    EXPECT_EQ(stream.back(), kSaves);
}

TEST(FlashSaver, ASaveThatFailsIsReportedByTheNextSaveAndByFinish)
{
    const ScratchFolder dir;
    const std::filesystem::path folder = dir / "board";
    std::filesystem::create_directory(folder);
    const std::filesystem::path path = folder / "board.flash";
    FlashMemory flash(filled(0x44));
    FlashSaver saver(path);
    saver.save(flash);
    saver.finish();
    EXPECT_TRUE(file_bytes(path) == filled(0x44));
    // The folder goes: nothing can be written there any more.
    std::filesystem::remove_all(folder);
    flash = FlashMemory(filled(0x55));
    saver.save(flash);
    try {
        saver.finish();
        ADD_FAILURE() << "a save that failed went unreported";
    } catch (const FlashFileError &e) {
        const std::string said = e.what();
        EXPECT_NE(said.find("cannot write " + path.string()), std::string::npos) << said;
        EXPECT_NE(said.find("No such file or directory"), std::string::npos) << said;
        EXPECT_NE(said.find("keeps its content before this change"), std::string::npos) << said;
    }
    EXPECT_THROW(saver.save(flash), FlashFileError) << "a later save hears of it too";
}

}  // namespace
}  // namespace speedlab
