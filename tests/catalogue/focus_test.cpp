#include "catalogue/catalogue_focus.h"

#include <gtest/gtest.h>

namespace korvela::catalogue {
namespace {

const std::vector<CatalogueRow> kRows = CatalogueTable(core::DefaultOrigins());
constexpr std::size_t kWindowsCategory = 0;
constexpr std::size_t kWindows11 = 1;
constexpr std::size_t kWindows10 = 2;

struct FocusStep {
  CatalogueNode node;
  std::optional<std::string> opens;
};

struct FocusCase {
  const char* name;
  std::vector<FocusStep> steps;
};

class CatalogueFocusTest : public ::testing::TestWithParam<FocusCase> {};

TEST_P(CatalogueFocusTest, OpensOnlyOnAMoveToAnotherNode) {
  CatalogueFocus focus;
  EXPECT_FALSE(focus.LastFocusedNode.has_value());
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const auto& step = GetParam().steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(focus.FocusMovedTo(step.node, kRows), step.opens);
    EXPECT_EQ(focus.LastFocusedNode, step.node);
  }
}

const std::string kWin11 = "https://www.microsoft.com/es-es/software-download/windows11";
const std::string kWin10 = "https://www.microsoft.com/es-es/software-download/windows10ISO";

INSTANTIATE_TEST_SUITE_P(
    Cases, CatalogueFocusTest,
    ::testing::Values(FocusCase{"SameNodeTwiceOpensOnce", {{kWindows11, kWin11}, {kWindows11, std::nullopt}}},
                      FocusCase{"EveryStepToANewEntryOpens",
                                {{kWindows11, kWin11}, {kWindows10, kWin10}, {kWindows11, kWin11}}},
                      // A category hands on its empty address, which the browser refuses.
                      FocusCase{"CategoryGivesTheEmptyAddress", {{kWindowsCategory, ""}, {kWindows11, kWin11}}},
                      // Losing the focus forgets the node, so coming back opens again.
                      FocusCase{"NoFocusThenTheSameEntryAgain",
                                {{kWindows11, kWin11}, {std::nullopt, std::nullopt}, {kWindows11, kWin11}}},
                      FocusCase{"NoFocusAtFirstOpensNothing", {{std::nullopt, std::nullopt}}}),
    [](const ::testing::TestParamInfo<FocusCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace korvela::catalogue
