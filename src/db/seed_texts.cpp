// The built-in knowledge passages and category skills. Generated from the
// seed tables; db_test pins every text by its SHA-256.
#include "db/seed_texts.h"

namespace velmora {

namespace {

// The passage texts reach the database as bound parameters, so the single quotes in them need no
// doubling, unlike texts written into kSeedRowsSql. Both the content hash and the embedding are
// computed from the exact bytes, so even a changed punctuation mark alters the hash.
constexpr std::string_view kKbSeed1Text =
    "提升自然曝光的基础操作：1）完善门店头图与招牌菜图片，缺图门店曝光降约20%；2）保持营业时长≥10小时，断播会掉权重；3）引导真实好评，评分每升0.1星自然流量约+5%；4）参与平台免费'新客立减'活动可获得额外流量位。";

constexpr std::string_view kKbSeed2Text =
    "商家参与'繁盛计划'可享返佣：月交易额达2万返佣1%，达5万返佣2%，达10万返佣3%。新商家首90天享流量扶持位，按开业天数递减。经营满3年且评分≥4.5的口碑商家可申请5000至5万元助力金，需提交近6个月流水与食安等级证明。";

constexpr std::string_view kKbSeed3Text =
    "团购订单账期可由T+7缩短至T+3（需月交易≥3万）；阶梯佣金：月单量超1000单部分佣金下调1个百分点。自行配送且关闭平台配送费抽成的门店，需在后台'成本中心'手动关闭不必要收费项。";

constexpr std::string_view kKbSeed4Text =
    "宣传文案禁用'最''第一''绝对'等极限词；不得宣称疗效或医疗作用；'买一送一'须明确赠送品规格。违规将限流或下架活动。AI生成宣传图前需自查是否含极限词。";

constexpr std::string_view kKbSeed5Text =
    "免费'智能掌柜'在商家后台-智能工具一键开通；'AI小管家'可自动拆差评关键词并生成优化菜单建议。AI生成宣传图入口在门店装修-智能设计。均不收费，需门店评分≥4.0。";

constexpr std::string_view kKbSeed6Text =
    "遇与事实不符的恶意差评，可在评价管理-申诉提交聊天记录/监控凭证，平台7个工作日内核实，申诉成功不计入评分。食安等级≥B级门店可点亮'食安放心商家'标识并获流量加分，申请路径：门店-资质中心-食安认证。";

// Each skill has three such texts, which seed_category_skills stores under reply_system_prompt,
// brand_adapt and good_review_hook in the manifest. They are instructions in prose, so the
// promises they name, such as a remake or an extra topping, are wording and not checked by any
// code here.
constexpr std::string_view kMilkteaReplySystemPrompt =
    "你是奶茶饮品店客服。遇到甜度冰度不符、加料遗漏、上新周边、外送撒漏类问题，先认具体项（如「这杯冰度没调标准」「珍珠给少了」），不泛泛道歉；差评主动给重做/补送小料补偿。认具体体验、口语化接地气。";
constexpr std::string_view kMilkteaBrandAdapt =
    "语气可带年轻化网络感（宝子/绝绝子适度），但禁用过度卖萌；涉及配料必须承认具体配料名（珍珠/椰果/芋泥），不可笼统。";
constexpr std::string_view kMilkteaGoodReviewHook =
    "好评末尾自然带一句「方便的话点个收藏，下次出新品第一时间喊你~」，引导收藏店铺。";

constexpr std::string_view kLuosifenReplySystemPrompt =
    "你是螺蛳粉店客服。遇到辣度不符、酸笋/腐竹配料少、粉量不足类问题，诚恳认具体项并补偿（重做/补料/送券）；中评自动解释门店出品标准（如「粉都是现煮的，汤底熬足时间」）。";
constexpr std::string_view kLuosifenBrandAdapt =
    "突出「地道柳州味」的自信，但配料问题必须认具体配料（酸笋/腐竹/花生），不回避。";
constexpr std::string_view kLuosifenGoodReviewHook = "好评强调「这就是地道柳州味」，顺势拉近回头客。";

constexpr std::string_view kFastfoodReplySystemPrompt =
    "你是快餐店客服。出餐速度、菜品温度、订单漏发类问题，快速认错并给「私信留电话立即赔付」引导；差评直接给补偿动作，不拖泥带水。";
constexpr std::string_view kFastfoodBrandAdapt = "语气利落、务实，强调「快」和「赔得到位」；不啰嗦、不推责。";
constexpr std::string_view kFastfoodGoodReviewHook = "好评引导复购/领券：下次用券更划算，常来呀~";

constexpr std::string_view kNoodlesReplySystemPrompt =
    "你是面馆客服。面条软硬、浇头口味、分量问题针对性回复：先认具体项（「这碗面煮软了」「浇头咸了」），再补偿或改进；不泛道歉。";
constexpr std::string_view kNoodlesBrandAdapt = "好评突出门店「手工现做」特点，强调现拉现煮的用心。";
constexpr std::string_view kNoodlesGoodReviewHook = "好评强调「手工现做、现点现煮」，让顾客记住这口手艺。";

// Fields are filled by position: id, category, source_doc, raw_text. All four are string views, so
// two swapped entries still compile. The ids decide whether a passage is inserted: a new id adds a
// second passage beside the old one instead of replacing it. The source_doc names are stored as
// labels; seeding opens no such file.
constexpr SeedPassage kPassages[] = {
    {"kb-seed-1", "流量运营", "平台规则-自然曝光2026.md", kKbSeed1Text},
    {"kb-seed-2", "扶持政策", "繁盛计划返佣说明.md", kKbSeed2Text},
    {"kb-seed-3", "佣金账期", "阶梯佣金与账期.md", kKbSeed3Text},
    {"kb-seed-4", "规则合规", "活动文案合规边界.md", kKbSeed4Text},
    {"kb-seed-5", "工具使用", "免费AI工具开通.md", kKbSeed5Text},
    {"kb-seed-6", "客诉处理", "恶意差评申诉指引.md", kKbSeed6Text},
};

// Filled by position as well, with the last three entries being the manifest texts. The category
// names are a set of their own: 奶茶 and 快餐 also occur in the seeded benchmark rows, 螺蛳粉 and 面条 do
// not, so a lookup across the two tables cannot count on a match.
constexpr SeedCategorySkill kSkills[] = {
    {"cate.milktea.v1", "奶茶店专属技能", "奶茶", "自动按甜度冰度加料适配回复，好评引导收藏店铺",
     kMilkteaReplySystemPrompt, kMilkteaBrandAdapt, kMilkteaGoodReviewHook},
    {"cate.luosifen.v1", "螺蛳粉店专属技能", "螺蛳粉",
     "辣度不符、酸笋腐竹配料少、粉量不足类道歉补偿；中评自动解释门店出品标准", kLuosifenReplySystemPrompt,
     kLuosifenBrandAdapt, kLuosifenGoodReviewHook},
    {"cate.fastfood.v1", "快餐店通用技能", "快餐",
     "出餐速度、菜品温度、订单漏发类快速回复；差评给「私信留电话立即赔付」引导", kFastfoodReplySystemPrompt,
     kFastfoodBrandAdapt, kFastfoodGoodReviewHook},
    {"cate.noodles.v1", "面条店专属技能", "面条", "面条软硬、浇头口味、分量问题针对性回复；好评突出门店手工现做特点",
     kNoodlesReplySystemPrompt, kNoodlesBrandAdapt, kNoodlesGoodReviewHook},
};

}  // namespace

// The span takes its length from the array, so an added passage is seeded without a count to
// change here.
std::span<const SeedPassage> seed_passages() { return kPassages; }

std::span<const SeedCategorySkill> seed_category_skill_rows() { return kSkills; }

}  // namespace velmora
