// The fixed texts of the reply system prompt: rules, tones, emotion guides,
// personas, platform registers, knowledge labels, section headings and the
// two built-in reference libraries (JSON texts). Each lives in one constant,
// defined in prompt_texts.cpp or reply_libraries.cpp and pinned by golden
// tests. Immutable; safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace velmora::prompt_texts {

extern const std::string_view kBaseRules;  // four lines joined by line feeds
extern const std::string_view kRedLines;   // seven lines joined by line feeds

extern const std::string_view kPlatformHeading;      // 【平台语境】
extern const std::string_view kAddressFormsOpen;     // （称呼习惯：
extern const std::string_view kAddressFormsClose;    // ）
extern const std::string_view kOtherPlatformRegister;
extern const std::string_view kOtherPlatformAddress;

// The register and address forms of one platform (exact platform match).
struct PlatformRegister {
  std::string_view platform;
  std::string_view register_text;
  std::string_view address_forms;
};
// Returns the four platforms that have their own register.
std::span<const PlatformRegister> platform_registers();

extern const std::string_view kToneGood;
extern const std::string_view kToneMiddling;
extern const std::string_view kToneBad;  // seven lines joined by line feeds

extern const std::string_view kGuideBadAnger;
extern const std::string_view kGuideBadDisappointed;
extern const std::string_view kGuideBadHelpless;
extern const std::string_view kGuideMiddlingComplaint;
extern const std::string_view kGuideMiddlingSatisfied;
extern const std::string_view kGuideMiddlingNeutral;
extern const std::string_view kGuideMiddlingOther;
extern const std::string_view kGuideGoodSarcasm;
extern const std::string_view kGuideGoodDelight;
extern const std::string_view kGuideGoodOther;

extern const std::string_view kPersonaHeading;  // 【人格】
extern const std::string_view kPersonaPlayful;       // 风趣, 俏皮
extern const std::string_view kPersonaOfficial;      // 官方, 专业官方
extern const std::string_view kPersonaCompensation;  // 补偿
extern const std::string_view kPersonaCustom;        // 自定义
extern const std::string_view kPersonaHumor;         // 幽默化解
extern const std::string_view kPersonaDefault;       // 诚恳 and every other style

extern const std::string_view kKnowledgeHeading;  // 【知识库】
extern const std::string_view kKbLabelComp;
extern const std::string_view kKbLabelPromoGood;
extern const std::string_view kKbLabelPromoMiddling;
extern const std::string_view kKbLabelRedline;
extern const std::string_view kKbLabelBlacklist;
extern const std::string_view kKbLabelInfo;
extern const std::string_view kKbJoiner;  // ；

extern const std::string_view kSampleLibraryHeading;
extern const std::string_view kSampleLabel;  // 示例
extern const std::string_view kSampleSceneOpen;   // （
extern const std::string_view kSampleSceneClose;  // ）：

extern const std::string_view kVariantLibraryHeading;
extern const std::string_view kVariantBullet;     // "· "
extern const std::string_view kVariantLabelEnd;   // ：
extern const std::string_view kVariantJoiner;     // " / "
extern const std::string_view kVariantLabelApology;
extern const std::string_view kVariantLabelEmpathy;
extern const std::string_view kVariantLabelCompensation;
extern const std::string_view kVariantLabelPrivateDomain;
extern const std::string_view kVariantLabelSoftClose;

extern const std::string_view kTonalSamplesHeading;
extern const std::string_view kTonalSamplesNote;

extern const std::string_view kSkillRulesHeading;
extern const std::string_view kSkillGoodReviewHeading;
extern const std::string_view kSkillBrandHeading;

extern const std::string_view kReferenceHeading;
extern const std::string_view kReferenceSeparator;  // "\n---\n"
extern const std::string_view kTemplateLabelHeadOffice;
extern const std::string_view kTemplateLabelLocal;
extern const std::string_view kTemplateKindGeneral;

// The built-in reference libraries, as JSON texts parsed at every build.
extern const std::string_view kSampleLibraryJson;
extern const std::string_view kVariantLibraryJson;

}  // namespace velmora::prompt_texts
