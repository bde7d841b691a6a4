// Inputs that fuzzing found to break the loaders, kept as tests: each file
// shape is built here, small enough to read, or kept in the fuzz target's
// corpus and checked here as the target checks it.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "capture_checks.h"
#include "common/elf_image.h"

namespace speedlab {
namespace {

// An Arm executable with one load segment of `size` bytes at `load_address`
// and no sections: the least the loader takes.
std::string image_with_segment(uint32_t load_address, uint32_t size)
{
    Elf32_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS32;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = EM_ARM;
    eh.e_version = EV_CURRENT;
    eh.e_phoff = sizeof eh;
    eh.e_ehsize = sizeof eh;
    eh.e_phentsize = sizeof(Elf32_Phdr);
    eh.e_phnum = 1;
    Elf32_Phdr ph{};
    ph.p_type = PT_LOAD;
    ph.p_offset = sizeof eh + sizeof ph;
    ph.p_vaddr = ph.p_paddr = load_address;
    ph.p_filesz = ph.p_memsz = size;
    ph.p_flags = PF_R;
    std::string bytes(reinterpret_cast<const char *>(&eh), sizeof eh);
    bytes.append(reinterpret_cast<const char *>(&ph), sizeof ph);
    for (uint32_t i = 0; i < size; ++i) bytes += static_cast<char>(0xa0 + i);
    return bytes;
}

struct WordRead {
    const char *what;
    uint32_t segment_at;
    uint32_t segment_size;
    uint32_t read_at;
    std::optional<uint32_t> word;  // nothing: the word is not all in the image
};

std::ostream &operator<<(std::ostream &os, const WordRead &c) { return os << c.what; }

class ElfImageWord : public ::testing::TestWithParam<WordRead> {};

// A word is read only when all four of its bytes are in a segment. A segment
// at the top of the address space once made the end of the word wrap round
// to a low address, which passed the check, and the read went past the
// segment's bytes. A loader that refuses such an image outright (it may ask
// more of an image than one segment) leaves nothing to read wrong.
TEST_P(ElfImageWord, IsReadOnlyWhenAllItsBytesAreThere)
{
    const WordRead c = GetParam();
    const std::string path = ::testing::TempDir() + "segment.elf";
    std::ofstream(path, std::ios::binary) << image_with_segment(c.segment_at, c.segment_size);
    std::optional<ElfImage> image;
    try {
        image = ElfImage::load(path);
    } catch (const ImageError &) {
        return;
    }
    EXPECT_EQ(image->read_word(c.read_at), c.word);
}

INSTANTIATE_TEST_SUITE_P(Segments, ElfImageWord,
                         ::testing::Values(WordRead{"the_last_word_of_a_segment", 0x0, 8, 4, 0xa7a6a5a4},
                                           WordRead{"a_word_past_a_segments_end", 0x0, 8, 6, std::nullopt},
                                           WordRead{"a_word_that_would_wrap_past_the_address_space", 0xfffffffe, 2,
                                                    0xfffffffe, std::nullopt},
                                           WordRead{"a_word_that_would_wrap_from_inside_a_segment", 0xfffffffc, 4,
                                                    0xfffffffe, std::nullopt}),
                         [](const auto &test) { return std::string(test.param.what); });

class CaptureSeed : public ::testing::TestWithParam<std::string> {};

// Every capture of the corpus, among them a capture length and speeds of
// 1e308 (once a conversion to a count beyond its type's range), two gains
// lines that differ, NaN gains, a sample time that carries the sample times
// past a double's range (once "inf" in compare.csv), and control bytes.
TEST_P(CaptureSeed, IsReadOrRefusedAndWhatIsReadHolds) { EXPECT_EQ(fuzz::capture_problem(GetParam()), ""); }

std::vector<std::string> capture_seeds()
{
    std::vector<std::string> seeds;
    for (const auto &entry : std::filesystem::directory_iterator(SPEEDLAB_RUN_LOG_CORPUS)) {
        seeds.push_back(entry.path().string());
    }
    std::sort(seeds.begin(), seeds.end());
    return seeds;
}

INSTANTIATE_TEST_SUITE_P(Corpus, CaptureSeed, ::testing::ValuesIn(capture_seeds()), [](const auto &test) {
    std::string name = std::filesystem::path(test.param).stem().string();
    for (char &c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
});

}  // namespace
}  // namespace speedlab
