// The per-level name files: the band file names of a level's representatives.
#ifndef CORVANE_DRIVER_NAME_FILES_H_
#define CORVANE_DRIVER_NAME_FILES_H_

// Name of the name file being written; kFileNameBufSize characters, allocated
// by the driver around its name-file pass.
extern char *nameFileBuf;

// Reads the position file of `level` ("clusters_posi_LLoutofN.<extension>",
// named in fileNameBuf) and writes, in its order, the band file name of every
// position it lists to "clusters_name_LLoutofN.<extension>" (named in
// nameFileBuf). bandNames holds the N band file names as typed. A position
// file that cannot be read or holds anything but positions 0..N-1, and a name
// file that cannot be written, end the program with a message naming the file;
// no partial name file is left.
void WriteNameFile(int level, int N, const char *extension, char *const *bandNames);

#endif  // CORVANE_DRIVER_NAME_FILES_H_
