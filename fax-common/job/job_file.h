#pragma once
// Job files: the INI file "<job>.FXI" in the run directory that business
// programs and the server share, its keys and states, and the job context of
// the job in hand.

#include <string>
#include <utility>
#include <vector>

namespace telquin {

// All keys of a job file live in this section.
inline constexpr char kJobSection[] = "Info";

// Keys of section Info.
namespace job_key {
inline constexpr char kJob[] = "Job";
inline constexpr char kStatus[] = "Status";
inline constexpr char kFaxId[] = "FaxID";
inline constexpr char kToName[] = "ToName";
inline constexpr char kToCompany[] = "ToCompany";
inline constexpr char kToFaxNo[] = "ToFaxNo";
inline constexpr char kFromName[] = "FromName";
inline constexpr char kCompanyName[] = "CompanyName";
inline constexpr char kVoiceNum[] = "VoiceNum";
inline constexpr char kFaxNumber[] = "FaxNumber";
inline constexpr char kPriority[] = "Priority";
inline constexpr char kSubject[] = "Subject";
inline constexpr char kLeft[] = "Left";
inline constexpr char kTop[] = "Top";
inline constexpr char kCpi[] = "CPI";
inline constexpr char kLpi[] = "LPI";
inline constexpr char kFont[] = "Font";
inline constexpr char kCoverSheet[] = "CoverSheet";
inline constexpr char kOverlayName[] = "OverlayName";
inline constexpr char kAttach[] = "Attach";
}  // namespace job_key

// Values of Job; compared exactly, case-sensitively.
namespace job_state {
inline constexpr char kSave[] = "Save";
inline constexpr char kSend[] = "Send";
inline constexpr char kCheck[] = "Check";
inline constexpr char kDone[] = "Done";
inline constexpr char kError[] = "Error";
}  // namespace job_state

// The test job the panel writes; the server moves it on by itself.
inline constexpr char kTestJobName[] = "TelquinTest";
inline constexpr char kJobPattern[] = ".FXI";

// The job in hand, set by the scan before a job procedure runs.
struct JobContext {
  std::string run_directory;
  std::string file_name;  // the job file's name in the run directory
  std::string job_file;   // dir + "/" + file name
  std::string job_name;   // file name without its last 4 characters
  std::string page_file;  // dir + "/" + job name + ".TIF"
  std::string fax_file;   // dir + "/" + job name + ".FMF"
};

// The process-wide job context.
JobContext& CurrentJob();
// Sets the job context for a job file name found in the run directory.
void SetJobContext(const std::string& run_directory, const std::string& file_name);

// One key of the job file in hand (section Info); an empty value reads as
// missing, and so does a job file that can't be read.
std::string ReadJobKey(const std::string& key, const std::string& default_value = "");
// The keys one step writes, in one replacement of the job file in hand.
// Raises AppError when the file can't be updated.
void WriteJobKeys(const std::vector<std::pair<std::string, std::string>>& keys);

// Whether a directory entry name is a job file name ("*.FXI", any case).
bool IsJobFileName(const std::string& name);

}  // namespace telquin
