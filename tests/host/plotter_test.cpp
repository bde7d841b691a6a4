// step.png: drawn by gnuplot, a real PNG of the size asked for.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <ostream>
#include <string>

#include "host/experiment.h"
#include "host/metrics.h"
#include "host/plotter.h"
#include "test_files.h"

namespace {

using namespace speedlab::host;
using namespace speedlab::host::testing;

// Builds an underdamped step from 0.2 towards -3 rad/s: it starts with almost no slope, since
// 0.577 * 173.2 nearly cancels the 100 of the decay, and overshoots to about -3.52 at 18 ms, so a
// peak, a rise and a settling exist to be marked. Both signals must be filled before the metrics
// are computed from them.
PlotData second_order_step(bool with_gaps)
{
    PlotData d;
    for (std::size_t k = 0; k < experiment::capture_length; ++k) {
        const double t = static_cast<double>(k) * experiment::sample_time_s;
        const double y = -3.0 + 3.2 * std::exp(-100.0 * t) * (std::cos(173.2 * t) + 0.577 * std::sin(173.2 * t));
        // With gaps, samples 7, 57, 107 and so on are lost, one in 50. The reference keeps all its
        // samples. The explicit optional gives both branches of the conditional a common type.
        d.speed.push_back(with_gaps && k % 50 == 7 ? std::nullopt : std::optional<double>(y));
        d.reference.emplace_back(-3.0);
    }
    d.metrics = compute_step_metrics(d.speed, d.reference);
    // Both kinds of quote and a line break, so that a title gnuplot would misread breaks the plot
    // in the tests that run it.
    d.title = "Speed step response, port /dev/it's \"odd\"\nname";
    return d;
}

struct Size {
    int width;
    int height;
    bool gaps;
};

// GoogleTest finds this through the parameter's namespace and prints 1200x750 in place of the raw
// bytes.
void PrintTo(const Size &s, std::ostream *os) { *os << s.width << "x" << s.height; }

class Plot : public ::testing::TestWithParam<Size> {};

// Runs the gnuplot that the default settings name, so one must be installed where this test runs.
TEST_P(Plot, IsAPngOfTheSizeAskedFor)
{
    ScratchFolder folder;
    PlotSettings settings;
    settings.width = GetParam().width;
    settings.height = GetParam().height;
    const std::filesystem::path png = folder / "step.png";
    Plotter(settings).plot(second_order_step(GetParam().gaps), png.string());
    const auto size = png_size(png);
    // Stops here if the file has no readable PNG size, because the next lines dereference the
    // optional.
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->first, static_cast<std::uint32_t>(GetParam().width));
    EXPECT_EQ(size->second, static_cast<std::uint32_t>(GetParam().height));
}

INSTANTIATE_TEST_SUITE_P(Sizes, Plot, ::testing::Values(Size{1200, 750, false}, Size{640, 400, true}),
                         [](const auto &test) {
                             // Gives 1200x750 and 640x400_with_gaps. GoogleTest accepts letters,
                             // digits and underscores here, and the names must differ from one
                             // another.
                             return std::to_string(test.param.width) + "x" + std::to_string(test.param.height) +
                                    (test.param.gaps ? "_with_gaps" : "");
                         });

TEST(Plot, AGnuplotThatFailsLeavesNoPlotAndSaysWhy)
{
    struct Case {
        const char *name;
        const char *script;  // the stand-in for gnuplot; none: there is no gnuplot
        std::chrono::milliseconds time_limit;
        // A part of the PlotError's message that must be there.
        const char *says;
    };
    // In the hanging case exec puts sleep in the shell's own process, so stopping that process
    // leaves no sleep behind; its 200 ms limit is the 0.2 s of the message. In the last case cat
    // first empties standard input, so the writer meets no closed pipe, and then the PNG signature
    // and the start of its first chunk come out, 16 bytes in all.
    const Case cases[] = {
        {"no gnuplot", nullptr, std::chrono::milliseconds(30000), "gnuplot-nox"},
        {"a gnuplot that hangs", "#!/bin/sh\nexec sleep 600\n", std::chrono::milliseconds(200),
         "still drawing after 0.2 s and was stopped"},
        // As gnuplot does when the disk fills up: half a PNG, and exit status 0.
        {"a plot cut short",
         "#!/bin/sh\ncat >/dev/null\n"
         "printf '\\211PNG\\r\\n\\032\\n\\0\\0\\0\\rIHDR'\nexit 0\n",
         std::chrono::milliseconds(30000), "without writing the whole plot"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        PlotSettings settings;
        // Stays in force for the case without a script: no program of this name is expected on the
        // search path.
        settings.gnuplot = "speedlab-no-such-gnuplot";
        if (c.script != nullptr) {
            const std::filesystem::path stand_in = folder / "gnuplot";
            write_file(stand_in, c.script);
            std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all);
            settings.gnuplot = stand_in.string();
        }
        settings.time_limit = c.time_limit;
        const std::filesystem::path png = folder / "step.png";
        try {
            Plotter(settings).plot(second_order_step(false), png.string());
            // Reached when plot() returns without throwing. It records the failure and lets the
            // remaining cases run.
            ADD_FAILURE() << "a plot was taken for drawn";
        } catch (const PlotError &e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_FALSE(std::filesystem::exists(png));
        // Nor anything gnuplot had written on its way to it.
        for (const auto &entry : std::filesystem::directory_iterator(folder.path())) {
            EXPECT_EQ(entry.path().filename(), "gnuplot") << "left behind: " << entry.path();
        }
    }
}

// Ctrl-C during the speed log: half of it came, no reference at all.
TEST(PlotScript, OfAnInterruptedCaptureDrawsWhatArrivedAndSaysSo)
{
    PlotData d = second_order_step(false);
    // Resetting the values keeps the vector's length, so lost samples still hold their place in
    // time.
    for (std::size_t k = 300; k < d.speed.size(); ++k) d.speed[k].reset();
    for (auto &r : d.reference) r.reset();
    // The metrics that came with the data were computed from the complete signals, so they are
    // computed anew from what is left.
    d.metrics = compute_step_metrics(d.speed, d.reference);
    d.notes = {"interrupted after 300 of 1200 lines"};
    const std::string script = gnuplot_script(d, PlotSettings{});
    EXPECT_NE(script.find("title 'speed'"), std::string::npos) << script;
    EXPECT_EQ(script.find("title 'reference'"), std::string::npos) << "a reference the plot cannot draw is listed";
    EXPECT_NE(script.find("set label 'interrupted after 300 of 1200 lines'"), std::string::npos);

    // With the reference there, it is drawn.
    EXPECT_NE(gnuplot_script(second_order_step(false), PlotSettings{}).find("title 'reference'"), std::string::npos);
}

TEST(PlotScript, OfARunThatIsNoStepResponseMarksNoStepFiguresAndSaysWhy)
{
    PlotData d = second_order_step(false);
    const std::string step = gnuplot_script(d, PlotSettings{});
    // The signals and metrics stay as they were, so the marks must vanish because of this flag and
    // not for want of figures.
    d.step_response = false;
    d.notes = {"not a step response:", "the shaft turned against the reference"};
    const std::string none = gnuplot_script(d, PlotSettings{});
    for (const char *mark :
         {"10 % and 90 % of the step", "2 % band", "'rise ", "settled (2 %)", "'peak ", "steady state "}) {
        // Checked first in the ordinary script: if a label were reworded, its absence from the
        // other script would prove nothing.
        EXPECT_NE(step.find(mark), std::string::npos) << mark;
        EXPECT_EQ(none.find(mark), std::string::npos) << mark;
    }
    for (const std::string &note : d.notes) EXPECT_NE(none.find("set label '" + note + "'"), std::string::npos);
    // Both curves stay.
    EXPECT_NE(none.find("title 'speed'"), std::string::npos);
    EXPECT_NE(none.find("title 'reference'"), std::string::npos);
}

TEST(Plot, ScriptQuotesTextSoItStaysText)
{
    // Inside single quotes gnuplot reads two quotes as one and leaves backquotes alone. A line
    // break would end the command, so it becomes a space.
    EXPECT_EQ(gnuplot_quote("it's"), "'it''s'");
    EXPECT_EQ(gnuplot_quote("a\nb`c`"), "'a b`c`'");
    // Both quotes are doubled, so the string does not end after the x and system stays part of the
    // text.
    EXPECT_EQ(gnuplot_quote("x'; system('rm"), "'x''; system(''rm'");
}

}  // namespace
