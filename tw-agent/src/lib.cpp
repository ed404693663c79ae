// The tw-agent library; its areas live in the files beside this one.
