// step.png: drawn by gnuplot, a real PNG of the size asked for.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <ostream>
#include <string>

#include "metrics.h"
#include "plotter.h"
#include "test_files.h"

namespace {

using namespace speedlab::host;
using namespace speedlab::host::testing;

PlotData second_order_step(bool with_gaps)
{
    PlotData d;
    for (std::size_t k = 0; k < 600; ++k) {
        const double t = static_cast<double>(k) * 0.0005;
        const double y = -3.0 + 3.2 * std::exp(-100.0 * t) * (std::cos(173.2 * t) + 0.577 * std::sin(173.2 * t));
        d.speed.push_back(with_gaps && k % 50 == 7 ? std::nullopt : std::optional<double>(y));
        d.reference.push_back(-3.0);
    }
    d.metrics = compute_step_metrics(d.speed, d.reference);
    d.title = "Speed step response, port /dev/it's \"odd\"\nname";
    return d;
}

struct Size {
    int width;
    int height;
    bool gaps;
};

void PrintTo(const Size &s, std::ostream *os) { *os << s.width << "x" << s.height; }

class Plot : public ::testing::TestWithParam<Size> {};

TEST_P(Plot, IsAPngOfTheSizeAskedFor)
{
    ScratchFolder folder;
    PlotSettings settings;
    settings.width = GetParam().width;
    settings.height = GetParam().height;
    const std::filesystem::path png = folder / "step.png";
    Plotter(settings).plot(second_order_step(GetParam().gaps), png.string());
    const auto size = png_size(png);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->first, static_cast<std::uint32_t>(GetParam().width));
    EXPECT_EQ(size->second, static_cast<std::uint32_t>(GetParam().height));
}

INSTANTIATE_TEST_SUITE_P(Sizes, Plot, ::testing::Values(Size{1200, 750, false}, Size{640, 400, true}),
                         [](const auto &test) {
                             return std::to_string(test.param.width) + "x" + std::to_string(test.param.height) +
                                    (test.param.gaps ? "_with_gaps" : "");
                         });

TEST(Plot, WithoutGnuplotSaysHowToGetIt)
{
    ScratchFolder folder;
    PlotSettings settings;
    settings.gnuplot = "speedlab-no-such-gnuplot";
    const std::filesystem::path png = folder / "step.png";
    try {
        Plotter(settings).plot(second_order_step(false), png.string());
        FAIL() << "plotted without gnuplot";
    } catch (const PlotError &e) {
        EXPECT_NE(std::string(e.what()).find("gnuplot-nox"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(png));
}

TEST(Plot, AGnuplotThatHangsIsStoppedAndSaysSo)
{
    ScratchFolder folder;
    const std::filesystem::path hanging = folder / "gnuplot";
    write_file(hanging, "#!/bin/sh\nexec sleep 600\n");
    std::filesystem::permissions(hanging, std::filesystem::perms::owner_all);
    PlotSettings settings;
    settings.gnuplot = hanging.string();
    settings.time_limit = std::chrono::milliseconds(200);
    const std::filesystem::path png = folder / "step.png";
    try {
        Plotter(settings).plot(second_order_step(false), png.string());
        FAIL() << "a gnuplot that never ends drew a plot";
    } catch (const PlotError &e) {
        EXPECT_NE(std::string(e.what()).find("still drawing after 0.2 s and was stopped"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(png));
}

TEST(Plot, APlotCutShortIsNotTakenForDrawn)
{
    // As gnuplot does when the disk fills up: half a PNG, and exit status 0.
    ScratchFolder folder;
    const std::filesystem::path cut_short = folder / "gnuplot";
    write_file(cut_short, "#!/bin/sh\ncat >/dev/null\nprintf '\\211PNG\\r\\n\\032\\n\\0\\0\\0\\rIHDR'\nexit 0\n");
    std::filesystem::permissions(cut_short, std::filesystem::perms::owner_all);
    PlotSettings settings;
    settings.gnuplot = cut_short.string();
    const std::filesystem::path png = folder / "step.png";
    try {
        Plotter(settings).plot(second_order_step(false), png.string());
        FAIL() << "half a PNG was taken for a plot";
    } catch (const PlotError &e) {
        EXPECT_NE(std::string(e.what()).find("without writing the whole plot"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(png));
}

TEST(Plot, ScriptQuotesTextSoItStaysText)
{
    EXPECT_EQ(gnuplot_quote("it's"), "'it''s'");
    EXPECT_EQ(gnuplot_quote("a\nb`c`"), "'a b`c`'");
    EXPECT_EQ(gnuplot_quote("x'; system('rm"), "'x''; system(''rm'");
}

}  // namespace
