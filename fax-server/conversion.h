#pragma once
// Document conversion: the job's text document drawn into its page file
// (SaveFax), with the attachment appended (AddAttachment).

#include <memory>

#include "job_procedures.h"

namespace telquin {

// The conversion with its own three image controls (imcForm, imcText,
// imcMain), made once for the server's life.
std::unique_ptr<DocumentConversion> MakeConversion();

}  // namespace telquin
