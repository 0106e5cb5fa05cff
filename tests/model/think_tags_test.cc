// Reasoning written between "<think>" tags is parted from the answer, also
// when the tags arrive split over stream pieces.
#include "model/think_tags.h"

#include <gtest/gtest.h>

namespace halvane {
namespace {

// The text fed whole and cut in two at every byte: the parts never differ.
void expect_parts(const std::string& text, const std::string& answer, const std::string& reasoning) {
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    ThinkSplitter s;
    ThinkParts a = s.feed(text.substr(0, cut));
    ThinkParts b = s.feed(text.substr(cut));
    ThinkParts c = s.finish();
    EXPECT_EQ(a.answer + b.answer + c.answer, answer) << text << " cut at " << cut;
    EXPECT_EQ(a.reasoning + b.reasoning + c.reasoning, reasoning) << text << " cut at " << cut;
  }
  ThinkParts whole = split_think(text);
  EXPECT_EQ(whole.answer, answer) << text;
  EXPECT_EQ(whole.reasoning, reasoning) << text;
}

TEST(ThinkTags, ReasoningThatOpensTheTextIsPartedFromTheAnswer) {
  expect_parts("<think>Нужно сложить.</think>\n\nОтвет: 4", "Ответ: 4", "Нужно сложить.");
  expect_parts("\n <think>a</think>b", "b", "a");
  expect_parts("<think></think>Сразу ответ", "Сразу ответ", "");
  expect_parts("<think>не закрыто до конца", "", "не закрыто до конца");
  expect_parts("<think>x</thi", "", "x</thi");  // an unclosed reasoning keeps what it held
}

TEST(ThinkTags, AnyOtherTextIsTheAnswerAsItStands) {
  expect_parts("Просто ответ", "Просто ответ", "");
  expect_parts("Тег <think>в середине</think> — часть ответа", "Тег <think>в середине</think> — часть ответа", "");
  expect_parts("<thinking>не тот тег</thinking>", "<thinking>не тот тег</thinking>", "");
  expect_parts("<thi", "<thi", "");
  expect_parts("  ", "  ", "");
  expect_parts("<think>a</think>b</think>c", "b</think>c", "a");
}

}  // namespace
}  // namespace halvane
