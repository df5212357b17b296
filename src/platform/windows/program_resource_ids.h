// Numbers of the resources in FlowMeridian.exe, shared by the resource
// script and the code that loads them. Plain #defines: the resource compiler
// reads this file too.
#pragma once

// The lighthouse icon: the first icon group, so Explorer shows it for the
// file, and the notification-area icon.
#define FM_PROGRAM_ICON 1
