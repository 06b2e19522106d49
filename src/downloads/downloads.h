#pragma once

// The downloads model as a whole: the items, their list and the texts they
// are shown with. Include the single header where one part is enough.
#include "downloads/download_item.h"
#include "downloads/download_list.h"
#include "downloads/download_texts.h"
