// Commands of update packages and skills: import_package, list_qa_skills,
// delete_qa_skill and list_category_skills. All run on the calling thread;
// the bodies live in services/packages.* and services/skills.*.
#pragma once

#include "core/command_table.h"
