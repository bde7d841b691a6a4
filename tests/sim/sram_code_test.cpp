// Code in SRAM beside its data: which translations a store drops, that code
// which rewrites itself runs its new instructions, and that code rewriting
// itself without end ends the run as a fault, not the simulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/sram_code.h"
#include "common/elf_image.h"

namespace speedlab {
namespace {

const ElfImage &image()
{
    static const ElfImage loaded = ElfImage::load(SPEEDLAB_IMAGE);
    return loaded;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

constexpr uint32_t kBase = memory_map::kSramBase;
constexpr uint32_t kSize = memory_map::kSramSize;

TEST(SramCodeMap, AStoreFindsTheBlocksThatCoverItsBytesAndNoOthers)
{
    // Blocks noted in a fresh map, then one write: which blocks it takes.
    struct Case {
        const char *name;
        std::vector<CodeSpan> blocks;
        uint32_t address, n;
        std::vector<CodeSpan> taken;
    };
    const CodeSpan a{0x10008000, 10}, b{0x10008010, 6}, across{0x100083FC, 8}, after{0x10008400, 4};
    const Case cases[] = {
        {"a word beside the block", {a, b}, 0x1000800C, 4, {}},
        {"the block's last halfword", {a, b}, 0x10008008, 2, {a}},
        {"a byte of the block", {a, b}, 0x10008001, 1, {a}},
        {"a word over two blocks", {a, {0x1000800A, 4}}, 0x10008008, 4, {a, {0x1000800A, 4}}},
        {"the byte after the block", {a}, 0x1000800A, 1, {}},
        {"into a block across a page boundary", {across, after}, 0x10008400, 2, {across, after}},
        {"into its first page only", {across, after}, 0x100083FC, 4, {across}},
        {"a block noted twice is taken once", {a, a}, 0x10008000, 2, {a}},
        {"a long write over all", {a, b, across}, 0x10008000, 0x1000, {a, b, across}},
    };
    for (const Case &c : cases) {
        SramCodeMap map(kBase, kSize);
        for (const CodeSpan &s : c.blocks) map.note(s);
        EXPECT_EQ(map.covers(c.address, c.n), !c.taken.empty()) << c.name;
        const std::vector<CodeSpan> taken = map.take(c.address, c.n);
        EXPECT_EQ(taken, c.taken) << c.name;
        // What was taken is gone, what was not stays.
        EXPECT_FALSE(map.covers(c.address, c.n)) << c.name;
        size_t left = 0;
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            const CodeSpan &s = c.blocks[i];
            if (std::find(c.blocks.begin(), c.blocks.begin() + static_cast<long>(i), s) !=
                c.blocks.begin() + static_cast<long>(i))
                continue;
            if (std::find(c.taken.begin(), c.taken.end(), s) != c.taken.end()) continue;
            EXPECT_TRUE(map.covers(s.address, s.size)) << c.name;
            ++left;
        }
        EXPECT_EQ(map.blocks(), left) << c.name;
    }
}

TEST(SramCodeMap, TheStoreTestAgreesWithTheBlocksLeft)
{
    // Every aligned store of each width around two blocks, one of them
    // across a page, before and after the other is taken.
    SramCodeMap map(kBase, kSize);
    const CodeSpan a{0x100083F6, 14}, b{0x10008408, 2};
    map.note(a);
    map.note(b);
    map.take(b.address, 1);
    for (uint32_t address = 0x100083E0; address < 0x10008420; ++address) {
        for (const unsigned size : {1u, 2u, 4u, 8u}) {
            if (address % size != 0) continue;
            const bool expected = address < a.end() && a.address < address + size;
            EXPECT_EQ(map.covers_store(address - kBase, size), expected) << std::hex << address << " " << size;
            EXPECT_EQ(map.covers(address, size), expected) << std::hex << address << " " << size;
        }
    }
    EXPECT_EQ(map.blocks(), 1u);
}

// Code placed in SRAM: halfwords at an offset from kSramCode.
constexpr uint32_t kSramCode = 0x10008000;
struct Piece {
    uint32_t offset;
    std::vector<uint16_t> code;
};

// How many times each program below goes round its loop.
constexpr uint32_t kRounds = 200;
constexpr uint32_t kRoundsSum = kRounds * (kRounds + 1) / 2;        // 1 + 2 + ... + kRounds
constexpr uint32_t kRoundsSumBefore = (kRounds - 1) * kRounds / 2;  // 0 + 1 + ... + kRounds - 1

TEST(SramCode, ProgramsInSramRunAsWrittenAndDropOnlyWhatTheyWriteOver)
{
    // Each program is called once (after the calls that translate other
    // code beside it) with r0 = kRounds. The programs that rewrite
    // themselves put "adds r3, #k" (0x3300 | k) into their code, k the
    // round, and add up what the rewritten instruction adds.
    struct Case {
        const char *name;
        std::vector<Piece> pieces;
        std::vector<uint32_t> first_calls;  // offsets, called first
        CallArgs args;
        uint32_t expected_r0;
        // Translations a write may drop: those of the blocks that cover its
        // bytes, and no others.
        uint64_t drops_per_round;
    };
    const Case cases[] = {
        {"a loop storing beside itself, between two translated routines",
         {
             {0x00, {0x600A, 0x3201, 0x3801, 0xD1FB, 0x4770}},  // loop: str r2, [r1]; adds r2, #1; subs r0, #1;
                                                                // bne loop; bx lr
             {0x10, {0x2007, 0x4770}},                          // movs r0, #7; bx lr (the variable at 0x0C)
         },
         {0x10},
         {{kRounds, kSramCode + 0x0C, 0}, {}},
         0,  // and the variable holds kRounds - 1
         0},
        {"rewriting the routine it calls",
         {{0x00, {0xB510, 0x2300, 0x2201, 0xA108,  // push {r4, lr}; movs r3, #0; movs r2, #1; adr r1, target
                  0xF243, 0x3400, 0x4314,          // loop: movw r4, #0x3300; orrs r4, r2
                  0x800C,                          // strh r4, [r1]
                  0xF3BF, 0x8F4F, 0xF3BF, 0x8F6F,  // dsb; isb
                  0xF000, 0xF806,                  // bl target
                  0x3201, 0x4282, 0xD9F2,          // adds r2, #1; cmp r2, r0; bls loop
                  0x4618, 0xBD10, 0xBF00,          // mov r0, r3; pop {r4, pc}; nop
                  0x3300, 0x4770}}},               // target: adds r3, #0; bx lr
         {},
         {{kRounds}, {}},
         kRoundsSum,
         1},
        {"rewriting the instruction after an ISB",
         {{0x00,
           {0xB430, 0x2300, 0x2201, 0xF243, 0x3500, 0xA104,  // push {r4, r5}; movs r3, #0; movs r2, #1;
                                                             // movw r5, #0x3300; adr r1, site
            0xEA45, 0x0402, 0x800C,                          // loop: orr r4, r5, r2; strh r4, [r1]
            0xF3BF, 0x8F4F, 0xF3BF, 0x8F6F, 0xBF00,          // dsb; isb; nop
            0x3300, 0x3201, 0x4282, 0xD9F3,                  // site: adds r3, #0; adds r2, #1; cmp r2, r0;
                                                             // bls loop
            0x4618, 0xBC30, 0x4770}}},                       // mov r0, r3; pop {r4, r5}; bx lr
         {},
         {{kRounds}, {}},
         kRoundsSum,
         1},
        // The block stores over its own first instruction: the rest of it
        // runs on, and the next round runs the new instruction.
        {"rewriting its own block's first instruction",
         {{0x00,
           {0xB430, 0x2300, 0x2200, 0xF243, 0x3500, 0xA100,  // push {r4, r5}; movs r3, #0; movs r2, #0;
                                                             // movw r5, #0x3300; adr r1, head
            0x3300, 0x3201, 0xEA45, 0x0402,                  // head: adds r3, #0; adds r2, #1;
                                                             // orr r4, r5, r2
            0x800C, 0x4282, 0xD3F8,                          // strh r4, [r1]; cmp r2, r0; blo head
            0x4618, 0xBC30, 0x4770}}},                       // mov r0, r3; pop {r4, r5}; bx lr
         {},
         {{kRounds}, {}},
         kRoundsSumBefore,
         1},
        // The block stores over an instruction further on in itself, with
        // no ISB between (the architecture asks for one): the rest of the
        // block runs as it was translated, the next round runs the new one.
        {"rewriting an instruction ahead in its own block",
         {{0x00,
           {0xB430, 0x2300, 0x2201, 0xF243, 0x3500, 0xA102,  // push {r4, r5}; movs r3, #0; movs r2, #1;
                                                             // movw r5, #0x3300; adr r1, site
            0xEA45, 0x0402, 0x800C, 0xBF00,                  // loop: orr r4, r5, r2; strh r4, [r1]; nop
            0x3300, 0x3201, 0x4282, 0xD9F7,                  // site: adds r3, #0; adds r2, #1;
                                                             // cmp r2, r0; bls loop
            0x4618, 0xBC30, 0x4770}}},                       // mov r0, r3; pop {r4, r5}; bx lr
         {},
         {{kRounds}, {}},
         kRoundsSumBefore,
         1},
        // As a program copies a routine into RAM and calls it: the page
        // holds code (placed there, never run), no translation of it.
        {"writing a routine over code never run, then calling it",
         {
             {0x00,
              {0xB500, 0x8001, 0x8042,            // push {lr}; strh r1, [r0]; strh r2, [r0, #2]
               0xF3BF, 0x8F4F, 0xF3BF, 0x8F6F,    // dsb; isb
               0x1C43, 0x4798, 0xBD00}},          // adds r3, r0, #1; blx r3; pop {pc}
             {0x1000, {0x2001, 0x4770, 0xBF00}},  // movs r0, #1; bx lr; nop
         },
         {},
         {{kSramCode + 0x1000, 0x202A, 0x4770}, {}},  // movs r0, #42; bx lr
         42,
         0},
    };
    for (const Case &c : cases) {
        Board board(image(), BoardOptions{});
        for (const Piece &p : c.pieces) board.write_memory(kSramCode + p.offset, p.code.data(), p.code.size() * 2);
        for (const uint32_t offset : c.first_calls) {
            ASSERT_EQ(board.call_address(kSramCode + offset).run.reason, StopReason::stop_condition) << c.name;
        }
        const SramCodeCounts before = board.sram_code_counts();
        const CallResult r = board.call_address(kSramCode, c.args);
        ASSERT_EQ(r.run.reason, StopReason::stop_condition) << c.name << ": " << r.run.message;
        EXPECT_EQ(r.r0, c.expected_r0) << c.name;
        EXPECT_TRUE(r.run.warnings.empty()) << c.name << ": " << r.run.warnings.front();
        const SramCodeCounts &after = board.sram_code_counts();
        const uint64_t writes = after.writes_over_code - before.writes_over_code;
        const uint64_t dropped = after.translations_dropped - before.translations_dropped;
        EXPECT_LE(writes, kRounds) << c.name;
        EXPECT_LE(dropped, writes * c.drops_per_round) << c.name;
        // A program that runs its rewritten code has had it dropped.
        if (c.drops_per_round != 0) {
            EXPECT_GE(dropped, kRounds - 1) << c.name;
        }
    }
}

TEST(SramCode, TheLoopStoringBesideItselfStoresEveryRound)
{
    Board board(image(), BoardOptions{});
    const uint16_t loop[] = {0x600A, 0x3201, 0x3801, 0xD1FB, 0x4770};  // as in the table above
    board.write_memory(kSramCode, loop, sizeof loop);
    const CallResult r = board.call_address(kSramCode, {{kRounds, kSramCode + 0x0C, 100}, {}});
    ASSERT_EQ(r.run.reason, StopReason::stop_condition) << r.run.message;
    EXPECT_EQ(board.read_word(kSramCode + 0x0C), 100 + kRounds - 1);
    EXPECT_EQ(board.sram_code_counts().translations_dropped, 0u);
}

TEST(SramCode, CodeWrittenFromOutsideOverTranslatedCodeRunsAsWritten)
{
    // A debugger or a test puts new code where code ran before.
    Board board(image(), BoardOptions{});
    for (const uint16_t value : {uint16_t(1), uint16_t(2), uint16_t(3)}) {
        const uint16_t code[] = {static_cast<uint16_t>(0x2000 | value), 0x4770};  // movs r0, #value; bx lr
        board.write_memory(kSramCode, code, sizeof code);
        const CallResult r = board.call_address(kSramCode);
        ASSERT_EQ(r.run.reason, StopReason::stop_condition) << r.run.message;
        EXPECT_EQ(r.r0, value);
    }
    EXPECT_EQ(board.sram_code_counts().translations_dropped, 2u);
}

// A loop that stores over its own first halfword (the same value) every
// round: its block is translated again each round. `vldms` loads of all 32
// FP registers come first, the instruction that takes the emulator most
// code per cycle of its own.
std::vector<uint16_t> rewriting_loop(unsigned vldms)
{
    std::vector<uint16_t> code;
    for (unsigned i = 0; i < vldms; ++i) code.insert(code.end(), {0xEC92, 0x0A20});  // vldm r2, {s0-s31}
    code.push_back(0x800D);                                                          // strh r5, [r1]
    code.push_back(0x3801);                                                          // subs r0, #1
    // bne to the start: the offset counts halfwords from the bne's address + 4.
    const int offset = -static_cast<int>(2 * code.size() + 4) / 2;
    code.push_back(static_cast<uint16_t>(0xD100 | (offset & 0xFF)));
    code.push_back(0x4770);  // bx lr
    return code;
}

CallResult run_rewriting_loop(Board &board, unsigned vldms, uint32_t rounds)
{
    const std::vector<uint16_t> code = rewriting_loop(vldms);
    board.bus_write(0xE000ED88, 0xFu << 20);  // CPACR: CP10 and CP11, the FPU on
    board.write_memory(kSramCode, code.data(), code.size() * 2);
    // r5: the halfword stored back over the loop's start each round.
    board.cpu().set_reg(UC_ARM_REG_R5, code.front());
    return board.call_address(kSramCode, {{rounds, kSramCode, 0x10009000}, {}});
}

TEST(SramCode, CodeRewritingItselfPastTheTranslationBudgetEndsAsAFault)
{
    BoardOptions o;
    o.sram_translation_budget = 4 << 20;
    Board board(image(), o);
    const CallResult r = run_rewriting_loop(board, 2, 1000000);
    ASSERT_EQ(r.run.reason, StopReason::fault) << r.run.message;
    EXPECT_EQ(board.fault_kind(), FaultKind::other);
    EXPECT_TRUE(contains(r.run.message, "buffer for translated code")) << r.run.message;
    EXPECT_TRUE(contains(r.run.message, "block at 0x10008000")) << r.run.message;
    // When: the run's time ends the message, as any fault's.
    EXPECT_EQ(r.run.message.substr(r.run.message.size() - 2), " s") << r.run.message;
    EXPECT_EQ(r.run.pc, kSramCode);
    // Far fewer rounds than asked for ran, each with one translation dropped.
    const SramCodeCounts &c = board.sram_code_counts();
    EXPECT_GT(c.translations_dropped, 100u);
    EXPECT_LT(c.translations_dropped, 1000000u);
    EXPECT_EQ(c.translations_dropped, c.writes_over_code);
}

TEST(SramCode, TheDefaultBudgetEndsTheRunBeforeTheEmulatorsBufferFills)
{
    // The emulator fails when its buffer for translated code fills: the
    // most costly code to translate, rewritten until then, must end the run
    // as a fault first. (Without the budget this crashes the process.)
    Board board(image(), BoardOptions{});
    const CallResult r = run_rewriting_loop(board, 20, 1000000);
    ASSERT_EQ(r.run.reason, StopReason::fault) << r.run.message;
    EXPECT_TRUE(contains(r.run.message, "buffer for translated code")) << r.run.message;
}

}  // namespace
}  // namespace speedlab
