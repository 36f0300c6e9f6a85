"""What the child process can time: each task turns a workload's parameters into an
Operation (operation.py). A workload names its task by its key in TASKS
(workloads.Workload.task); the engines (engines/) do the library-specific work."""
from tasks import batches, command, decoding, encoding, held_out, training, vocab_file

TASKS = {
    "train": training.train,
    "encode": encoding.encode,
    "floor": encoding.floor,
    "linear": encoding.linear,
    "encode_file": encoding.encode_file,
    "decode": decoding.decode,
    "file": vocab_file.save_or_load,
    "load": vocab_file.load,
    "read": vocab_file.read,
    "batch": batches.batch,
    "threads": batches.threads,
    "npy": batches.npy,
    "command": command.command,
    "held_out": held_out.held_out,
}
