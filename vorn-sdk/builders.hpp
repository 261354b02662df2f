#pragma once
// Every event builder of the service.

#include "vorn-sdk/builders/channels.hpp"
#include "vorn-sdk/builders/common.hpp"
#include "vorn-sdk/builders/messages.hpp"
#include "vorn-sdk/builders/moderation.hpp"
#include "vorn-sdk/builders/reactions.hpp"
// Git, project and workflow builders:
#include "vorn-sdk/builders/git.hpp"
#include "vorn-sdk/builders/git_issues.hpp"
#include "vorn-sdk/builders/git_patches.hpp"
#include "vorn-sdk/builders/projects.hpp"
#include "vorn-sdk/builders/workflows.hpp"
