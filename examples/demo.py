"""What quorvel does, step by step, on a sample corpus that ships with the project."""
import quorvel


def show(label, value):
    print(f"{label:<28} {value}")


def main():
    model = quorvel.TokenizerModel()
    show("new model, size", model.get_token_size())
    show("new model, vocabulary", model.get_vocab())
    show("token_to_id('<eos>')", model.token_to_id("<eos>"))
    show("token_to_id('missing')", model.token_to_id("missing"))
    show("id_to_token(2)", model.id_to_token(2))


if __name__ == "__main__":
    main()
