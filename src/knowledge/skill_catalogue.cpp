/*
 * Holds a fixed table of guide texts and pain points for six skills, and a lookup by id that
 * upsert_skill uses to fill gaps in an imported skill.
 */
#include "knowledge/skill_catalogue.h"

namespace velmora {

const std::array<CatalogueSkill, 6>& builtin_skill_catalogue() {
  // Built on the first call and kept until the program ends, so the reference returned here and
  // the pointers from find_catalogue_skill stay valid.
  static const std::array<CatalogueSkill, 6> kCatalogue = {{
      {"pricing_advisor_v1_0",
       "输入菜品成本 + 目标毛利，自动给你 7 大活动（满减/优惠券/折扣/套餐/会员/配送/新客）的最优方案，照着抄就能用。",
       {"不知道满减门槛设多少才不亏本", "优惠券发多少面额才不白送", "套餐怎么搭客单价才涨",
        "新客立减力度小没效果、大了又亏", "同行都在做啥活动我没数"}},
      {"dish_story_v1_0",
       "把招牌菜做法/特色发我（可选发菜单图），我给你 5 钩子故事 + 包装文案 + 多渠道描述，复制粘贴就能上架。",
       {"招牌菜写了没人看、没食欲", "包装盒上写啥能让顾客记住", "菜品描述全是口水话、没卖点", "几十道菜全改一次太累",
        "看自己菜单图不知道哪不行"}},
      {"platform_rules_v1_0",
       "直接说你的问题，或把处罚通知截图发我，我帮你查对应规则、告诉你下一步咋办。",
       {"平台出新规不知道就被扣分", "处罚通知看不懂哪条违规", "活动报名条件搞不清被驳回",
        "不知道哪些词能写、哪些词不能", "规则分散找不到完整版"}},
      {"newstore_marketing_v1_0",
       "告诉我门店位置/品类/预算，我给你开业前 7 天每天活动清单和预算分配方案。",
       {"新店开业不知道先做啥活动", "第一波流量怎么拉最划算", "开业前 7 天每天该推啥", "周边 3 公里用户怎么引进来",
        "开业预算 5000 怎么分最值"}},
      {"roi_optimizer_v1_0",
       "把推广后台数据或截图发我，我帮你算 ROI、找出该关该调的推广。",
       {"推广一直在烧钱不知道赚没赚", "出价改来改去没效果", "不知道哪些推广该关、哪些该开", "月底账单看不懂 ROI 怎么算",
        "同行动不动几千几万我不敢投"}},
      {"biz_analysis_v1_0",
       "上传 Excel/CSV 经营数据（或说时段/菜品），我帮你看哪些涨、哪些跌，下一步调啥。",
       {"周报月报写了没人看", "不知道哪些菜品爆了、哪些滞销", "时段高峰低谷看不出规律", "客单价跌了找不到原因",
        "凭感觉调菜单心里没底"}},
  }};
  return kCatalogue;
}

// The version is part of the id: "pricing_advisor_v1_0" is found, "pricing_advisor" is not.
// Callers must therefore pass the full id, not the normalized one.
const CatalogueSkill* find_catalogue_skill(std::string_view id) {
  for (const auto& entry : builtin_skill_catalogue())
    if (entry.id == id) return &entry;
  return nullptr;
}

}  // namespace velmora
