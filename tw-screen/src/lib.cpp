// The tw-screen library; its areas live in the files beside this one.
