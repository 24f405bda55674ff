// The local preparation commands of NimbalEClient. None takes a parameter;
// each finds its files in the account folder of the user named in
// UserName.txt and reports through DLLOutput.txt there.
#pragma once

namespace nimbal {

// Command 13: builds ToBackup.txt and notToBackup.txt from the selection in
// DLLInput.txt and the server's list in Backupfile.txt; "1" when the lists
// were written, "0" when the run was cancelled or selected no file.
void FileSelectionCommand();

// Command 10: lists in ToSync.txt the backed-up items that no longer exist
// locally; "1" when there is one, "0" when there is none.
void API_COMPARE_SYNC();

// Command 8: checks the mapped-drive details in DLLInput.txt by connecting
// to the share once; 0 when they work, else the system's error number.
void MappedDriveCheckCommand();

}  // namespace nimbal
