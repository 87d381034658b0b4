// a source beside the folders
