// Seed rows inserted at every start when their key is absent: reference
// scores, the default shop knowledge and the default settings. Generated
// from the seed tables; edit the texts only together with db_test.
#include "db/schema.h"

namespace velmora {

// industry_benchmark has no primary key or unique index, so OR IGNORE alone would add its 24 rows
// (4 categories by 6 dimensions) again on each run; the WHERE NOT EXISTS prevents that. If 奶茶/口味
// is already stored with 4.8, its SELECT yields no row and 4.8 stays. The shop_kb and app_config
// rows rely on their primary keys instead. Hence a changed value survives, while a deleted row
// returns on the next run; a shop_kb row is kept off by setting enabled to 0, not by deleting it.
// These rows take enabled = 1 from the column default and leave both timestamps NULL.
const std::string_view kSeedRowsSql = R"SQL(
INSERT OR IGNORE INTO industry_benchmark (category, dim, avg_score) SELECT '奶茶', '口味', 4.5 WHERE NOT EXISTS (SELECT 1 FROM industry_benchmark WHERE category = '奶茶' AND dim = '口味');
INSERT OR IGNORE INTO industry_benchmark (category, dim, avg_score) SELECT '奶茶', '包装', 4.6 WHERE NOT EXISTS (SELECT 1 FROM industry_benchmark WHERE category = '奶茶' AND dim = '包装');
INSERT OR IGNORE INTO industry_benchmark (category, dim, avg_score) SELECT '奶茶', '配送', 4.2 WHERE NOT EXISTS (SELECT 1 FROM industry_benchmark WHERE category = '奶茶' AND dim = '配送');
INSERT OR IGNORE INTO industry_benchmark (category, dim, avg_score) SELECT '奶茶', '服务', 4.5 WHERE NOT EXISTS (SELECT 1 FROM industry_benchmark WHERE category = '奶茶' AND dim = '服务');
INSERT OR IGNORE INTO industry_benchmark (category, dim, avg_score) SELECT '奶茶', '性价比', 4.1 WHERE NOT EXISTS (SELECT 1 FROM industry_benchmark WHERE category = '奶茶' AND dim = '性价比');
INSERT OR IGNORE INTO industry_benchmark (category, dim, avg_score) SELECT '奶茶', '环境', 4.3 WHERE NOT EXISTS (SELECT 1 FROM industry_benchmark WHERE category = '奶茶' AND dim = '环境');
INSERT OR IGNORE INTO industry_benchmark (category, dim, avg_score) SELECT '快餐', '口味', 4.3 WHERE NOT EXISTS (SELECT 1 FROM industry_benchmark WHERE category = '快餐' AND dim = '口味');
INSERT OR IGNORE INTO industry_benchmark (category, dim, avg_score) SELECT '快餐', '包装', 4.4 WHERE NOT EXISTS (SELECT 1 FROM industry_benchmark WHERE category = '快餐' AND dim = '包装');
INSERT OR IGNORE INTO industry_benchmark (category, dim, avg_score) SELECT '快餐', '配送', 4.0 WHERE NOT EXISTS (SELECT 1 FROM industry_benchmark WHERE category = '快餐' AND dim = '配送');
INSERT OR IGNORE INTO industry_benchmark (category, dim, avg_score) SELECT '快餐', '服务', 4.2 WHERE NOT EXISTS (SELECT 1 FROM industry_benchmark WHERE category = '快餐' AND dim = '服务');
INSERT OR IGNORE INTO industry_benchmark (category, dim, avg_score) SELECT '快餐', '性价比', 4.4 WHERE NOT EXISTS (SELECT 1 FROM industry_benchmark WHERE category = '快餐' AND dim = '性价比');
INSERT OR IGNORE INTO industry_benchmark (category, dim, avg_score) SELECT '快餐', '环境', 4.0 WHERE NOT EXISTS (SELECT 1 FROM industry_benchmark WHERE category = '快餐' AND dim = '环境');
INSERT OR IGNORE INTO industry_benchmark (category, dim, avg_score) SELECT '米粉', '口味', 4.4 WHERE NOT EXISTS (SELECT 1 FROM industry_benchmark WHERE category = '米粉' AND dim = '口味');
INSERT OR IGNORE INTO industry_benchmark (category, dim, avg_score) SELECT '米粉', '包装', 4.3 WHERE NOT EXISTS (SELECT 1 FROM industry_benchmark WHERE category = '米粉' AND dim = '包装');
INSERT OR IGNORE INTO industry_benchmark (category, dim, avg_score) SELECT '米粉', '配送', 4.1 WHERE NOT EXISTS (SELECT 1 FROM industry_benchmark WHERE category = '米粉' AND dim = '配送');
INSERT OR IGNORE INTO industry_benchmark (category, dim, avg_score) SELECT '米粉', '服务', 4.3 WHERE NOT EXISTS (SELECT 1 FROM industry_benchmark WHERE category = '米粉' AND dim = '服务');
INSERT OR IGNORE INTO industry_benchmark (category, dim, avg_score) SELECT '米粉', '性价比', 4.2 WHERE NOT EXISTS (SELECT 1 FROM industry_benchmark WHERE category = '米粉' AND dim = '性价比');
INSERT OR IGNORE INTO industry_benchmark (category, dim, avg_score) SELECT '米粉', '环境', 4.1 WHERE NOT EXISTS (SELECT 1 FROM industry_benchmark WHERE category = '米粉' AND dim = '环境');
INSERT OR IGNORE INTO industry_benchmark (category, dim, avg_score) SELECT '正餐', '口味', 4.5 WHERE NOT EXISTS (SELECT 1 FROM industry_benchmark WHERE category = '正餐' AND dim = '口味');
INSERT OR IGNORE INTO industry_benchmark (category, dim, avg_score) SELECT '正餐', '包装', 4.2 WHERE NOT EXISTS (SELECT 1 FROM industry_benchmark WHERE category = '正餐' AND dim = '包装');
INSERT OR IGNORE INTO industry_benchmark (category, dim, avg_score) SELECT '正餐', '配送', 4.0 WHERE NOT EXISTS (SELECT 1 FROM industry_benchmark WHERE category = '正餐' AND dim = '配送');
INSERT OR IGNORE INTO industry_benchmark (category, dim, avg_score) SELECT '正餐', '服务', 4.4 WHERE NOT EXISTS (SELECT 1 FROM industry_benchmark WHERE category = '正餐' AND dim = '服务');
INSERT OR IGNORE INTO industry_benchmark (category, dim, avg_score) SELECT '正餐', '性价比', 4.0 WHERE NOT EXISTS (SELECT 1 FROM industry_benchmark WHERE category = '正餐' AND dim = '性价比');
INSERT OR IGNORE INTO industry_benchmark (category, dim, avg_score) SELECT '正餐', '环境', 4.4 WHERE NOT EXISTS (SELECT 1 FROM industry_benchmark WHERE category = '正餐' AND dim = '环境');
INSERT OR IGNORE INTO shop_kb (id, kind, key, value) VALUES ('comp-1', 'comp', '补偿-小菜', '到店免费送一份小菜');
INSERT OR IGNORE INTO shop_kb (id, kind, key, value) VALUES ('comp-2', 'comp', '补偿-满减券', '送您一张满30减5券');
INSERT OR IGNORE INTO shop_kb (id, kind, key, value) VALUES ('comp-3', 'comp', '补偿-免配送费', '下次下单免配送费');
INSERT OR IGNORE INTO shop_kb (id, kind, key, value) VALUES ('promo-1', 'promo', '爆品B', '招牌芋泥波波奶茶（第二杯半价）');
INSERT OR IGNORE INTO shop_kb (id, kind, key, value) VALUES ('red-1', 'redline', '禁套话', '感谢您的宝贵意见｜我们会不断提升服务质量｜祝您生活愉快');
INSERT OR IGNORE INTO shop_kb (id, kind, key, value) VALUES ('red-2', 'redline', '禁虚假', '未核实的资质/奖项不许写');
INSERT OR IGNORE INTO shop_kb (id, kind, key, value) VALUES ('red-3', 'redline', '禁承诺', '不承诺"绝对""100%"等绝对化用语');
INSERT OR IGNORE INTO shop_kb (id, kind, key, value) VALUES ('craft-1', 'craft', '工艺-红烧肉', '精选五花肉，慢火炖3小时');
INSERT OR IGNORE INTO shop_kb (id, kind, key, value) VALUES ('craft-2', 'craft', '招牌-排骨', '秘制酱排骨，招牌必点');
INSERT OR IGNORE INTO shop_kb (id, kind, key, value) VALUES ('craft-3', 'craft', '品牌故事', '小店开了8年，只做街坊邻居的放心饭');
INSERT OR IGNORE INTO app_config (key, value) VALUES ('schema_version', '1');
INSERT OR IGNORE INTO app_config (key, value) VALUES ('route_mode', 'ordered_fallback');
INSERT OR IGNORE INTO app_config (key, value) VALUES ('batch_max_per_image', '15');
INSERT OR IGNORE INTO app_config (key, value) VALUES ('reminder_hours', '24');
INSERT OR IGNORE INTO app_config (key, value) VALUES ('theme', 'light');
INSERT OR IGNORE INTO app_config (key, value) VALUES ('default_tone', '诚恳');
INSERT OR IGNORE INTO app_config (key, value) VALUES ('comp_strategy', '标准');
INSERT OR IGNORE INTO app_config (key, value) VALUES ('default_platform', '');
INSERT OR IGNORE INTO app_config (key, value) VALUES ('active_category_skill', '');
INSERT OR IGNORE INTO app_config (key, value) VALUES ('shop_category', '');
)SQL";

}  // namespace velmora
