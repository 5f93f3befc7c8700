// The word lists of the reply text filters.
#include "replies/reply_checks.h"

namespace velmora {

namespace {

// Matched as substrings of the whole answer, so a short entry such as 在此 also hits inside a longer
// phrase, and one hit rejects the answer.
constexpr std::string_view kStockPhrases[] = {
    "贵宾",
    "亲爱的顾客",
    "尊敬的顾客",
    "敬的顾客",
    "感谢您的宝贵意见",
    "感谢您的支持与信任",
    "感谢您的差评",
    "我们会不断提升服务质量",
    "您的满意是我们最大的动力",
    "祝您生活愉快",
    "欢迎下次光临",
    "首先",
    "其次",
    "我们理解您的心情",
    "换位思考",
    "您的感受",
    "在此",
    "就此事",
    "针对您反馈",
    "关于您提到的",
    "我们一直致力于",
    "我们始终把",
    "用我们的真心",
    "用我们的热情",
    "请允许我代表",
    "我谨代表",
    "我店全体",
    "希望您能理解",
    "也希望您能继续支持",
    "一如既往地",
};

// A hit here costs only the sentence that holds it; the rest of the answer goes on through the
// check.
constexpr std::string_view kInternalTalkWords[] = {
    "上报店长", "核查", "排查",   "复盘",       "追责",         "通报",           "内部",
    "内部群",   "群里", "店长群", "骑手的问题", "配送员的问题", "商家这边没问题", "众口难调",
};

constexpr std::string_view kBeggingWords[] = {
    "盼", "望您", "祈求", "跪求", "求求您", "请再给次机会", "望您大人大量", "大人大量",
};

// Looked for in the last sentence only. One-character entries such as 我 also match inside 我们.
constexpr std::string_view kSoftCloseWords[] = {
    "下次", "咱", "我", "给您", "送您", "补您", "等您", "欢迎", "再来", "随时", "备注",
};

}  // namespace

// Holds 下次, 咱 and 给您 from the list above and no sentence delimiter, so a repaired reply ending
// with it satisfies has_soft_close.
const std::string_view kSoftClose = "下次来咱给您补上这份心意～";

std::span<const std::string_view> stock_phrases() { return kStockPhrases; }
std::span<const std::string_view> internal_talk_words() { return kInternalTalkWords; }
std::span<const std::string_view> begging_words() { return kBeggingWords; }
std::span<const std::string_view> soft_close_words() { return kSoftCloseWords; }

}  // namespace velmora
