// The tw-p2p library; its areas live in the files beside this one.
