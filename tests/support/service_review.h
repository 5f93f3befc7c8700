// A one-star review about service (main type 差, sub type C5服务) and an
// answer that passes every check for it, with one internal-talk sentence:
// shared by the tests of typed and screenshot generation.
#pragma once

namespace velmora::testing {

inline constexpr const char* kServiceReview = "态度很凶";
inline constexpr const char* kAcceptedAnswer =
    "您说店员态度很凶，还不耐烦、爱答不理，催了也没人管，这份服务确实没做好，真对不住。"
    "今天已经和店员一起把接待的规矩重新过了一遍。这事已上报店长核查。下次下单免配送费，咱给您补上这份心意。";

}  // namespace velmora::testing
